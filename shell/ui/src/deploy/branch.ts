// The branch a Git action of the Deploy screen works on.

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === 'string' ? value.trim() : '');

/** Branch names of a branches answer ("ok" answers only). */
export function branchesOf(answer: unknown): string[] {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Rec;
  if (a.status !== 'ok' || !Array.isArray(a.branches)) return [];
  return a.branches.filter((b): b is string => typeof b === 'string');
}

/** The branch a fresh list chooses: "main" or "master" when present, else the first other than "HEAD". */
export function defaultBranch(branches: string[]): string {
  if (branches.includes('main')) return 'main';
  if (branches.includes('master')) return 'master';
  return branches.map((b) => b.trim()).find((b) => b && b !== 'HEAD') ?? '';
}

export interface BranchSources {
  /** The branch the user chose. */
  chosen: string;
  /** The branch of the last Git info answer. */
  infoBranch: string;
  /** The loaded branch list. */
  branches: string[];
  folder: string;
  readInfo: (folder: string) => Promise<unknown>;
  readBranches: (folder: string) => Promise<unknown>;
  /** Keeps an info answer read here. */
  keepInfo?: (answer: Rec) => void;
  /** Keeps a branch list read here. */
  keepBranches?: (branches: string[]) => void;
  /** Makes a branch found here the chosen one. */
  choose?: (branch: string) => void;
}

/**
 * The chosen branch, else the Git info's, else the first loaded one other than "HEAD". Without any,
 * and with a folder, it asks the info route (a branch there is chosen), then, for a repository, the
 * branch route ("main" or "master", else the first other than "HEAD"); failures are ignored and
 * "main" is the last resort. Without a folder: ''.
 */
export async function resolveDeployBranch(s: BranchSources): Promise<string> {
  const known = text(s.chosen) || text(s.infoBranch) || s.branches.map((b) => b.trim()).find((b) => b && b !== 'HEAD');
  if (known) return known;
  const folder = s.folder.trim();
  if (!folder) return '';
  try {
    const info = (await s.readInfo(folder)) as Rec;
    if (info && typeof info === 'object') {
      s.keepInfo?.(info);
      const branch = text(info.branch);
      if (branch) {
        s.choose?.(branch);
        return branch;
      }
      if (info.gitEnabled === true) {
        const list = branchesOf(await s.readBranches(folder));
        s.keepBranches?.(list);
        const pick = defaultBranch(list);
        if (pick) {
          s.choose?.(pick);
          return pick;
        }
      }
    }
  } catch {
    /* the fallback below */
  }
  return 'main';
}
