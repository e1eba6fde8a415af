// The page bridge to the desktop shell and the wrappers of the shell commands the page may call.

/** What the desktop shell puts into every page before the page's own script runs. */
export interface TessarynBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __TESSARYN_BRIDGE__?: TessarynBridge;
  }
}

export const SHELL_COMMANDS = [
  'stage_update',
  'apply_staged_update',
  'show_deploy_bubble',
  'hide_deploy_bubble',
  'focus_main_window',
  'start_deploy_bubble_drag',
] as const;
export type ShellCommand = (typeof SHELL_COMMANDS)[number];

export const NO_BRIDGE_TEXT = 'Native updater is available only in the Tessaryn desktop build';

/** The page bridge, or null when the page runs in a browser. */
export function pageBridge(): TessarynBridge | null {
  try {
    const bridge = window.__TESSARYN_BRIDGE__;
    return bridge && typeof bridge.invoke === 'function' ? bridge : null;
  } catch {
    return null;
  }
}

export function hasPageBridge(): boolean {
  return pageBridge() !== null;
}

/** Invokes a shell command; the shell's error text becomes the error's message. */
export async function invokeShell(command: ShellCommand, args: Record<string, unknown> = {}): Promise<unknown> {
  const bridge = pageBridge();
  if (!bridge) throw new Error(NO_BRIDGE_TEXT);
  try {
    return await bridge.invoke(command, args);
  } catch (error) {
    if (error instanceof Error) throw error;
    throw new Error(typeof error === 'string' ? error : JSON.stringify(error));
  }
}

function asText(value: unknown): string {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

export interface UpdateCheckAnswer {
  configured?: boolean;
  available?: boolean;
  verified?: boolean;
  current_version?: string;
  version?: string | null;
  download_url?: string | null;
  sha256?: string | null;
  release_notes_url?: string | null;
  reason?: string;
  [key: string]: unknown;
}

export async function stageUpdate(check: UpdateCheckAnswer | null | undefined): Promise<string> {
  if (!check || check.available !== true || !check.version || !check.download_url || !check.sha256) {
    throw new Error('No verified update is available');
  }
  return asText(await invokeShell('stage_update', { url: check.download_url, sha256: check.sha256, version: check.version }));
}

export async function applyStagedUpdate(): Promise<string> {
  return asText(await invokeShell('apply_staged_update'));
}

export async function showDeployBubble(): Promise<void> {
  if (hasPageBridge()) await invokeShell('show_deploy_bubble');
}

export async function hideDeployBubble(): Promise<void> {
  if (hasPageBridge()) await invokeShell('hide_deploy_bubble');
}

/** Bubble window commands: quiet no-ops in a browser, failures ignored. */
export async function bubbleCommand(command: 'hide_deploy_bubble' | 'focus_main_window' | 'start_deploy_bubble_drag'): Promise<void> {
  if (!hasPageBridge()) return;
  try {
    await invokeShell(command);
  } catch {
    /* the bubble ignores shell failures */
  }
}
