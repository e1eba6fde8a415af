// One-time move of data that older versions of the page kept in browser storage into the backend.
import { fetchProfiles, getConnections, getProjects, saveConnections, saveProfileFields, syncProjectsToMCP, type ConnectionsBody } from '../api';

export const LEGACY_IMPORT_MARKER = 'tessaryn_legacy_browser_import_v1';
export const LEGACY_KEYS = [
  'tessaryn_profile',
  'tessaryn_quick_links',
  'tessaryn_accounts',
  'tessaryn_services',
  'tessaryn_service_categories',
  'tessaryn_service_comparison',
  'tessaryn_dash_image',
  'tessaryn_projects',
  'tessaryn_connections',
];
const TERMINAL_PREFIX = 'tessaryn_terminal_';
const LIST_FIELDS: Array<[string, string]> = [
  ['tessaryn_quick_links', 'quick_links'],
  ['tessaryn_accounts', 'accounts'],
  ['tessaryn_services', 'dev_services'],
  ['tessaryn_service_categories', 'service_categories'],
  ['tessaryn_service_comparison', 'service_comparison'],
];

type Blob_ = Record<string, unknown>;

function readJson(storage: Storage, key: string): unknown {
  const raw = storage.getItem(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

const isNonEmptyList = (v: unknown): v is unknown[] => Array.isArray(v) && v.length > 0;
const isBlank = (v: unknown) => typeof v !== 'string' || v.trim() === '';

/** Reads the legacy dashboard picture from the old browser database; undefined on any failure. */
export function readLegacyDashDb(): Promise<string | undefined> {
  return new Promise((resolve) => {
    try {
      if (typeof indexedDB === 'undefined') return resolve(undefined);
      const request = indexedDB.open('tessaryn_dash', 1);
      request.onupgradeneeded = () => {
        try {
          request.transaction?.abort();
        } catch {
          /* nothing to read */
        }
      };
      request.onerror = () => resolve(undefined);
      request.onsuccess = () => {
        const db = request.result;
        try {
          const get = db.transaction('image', 'readonly').objectStore('image').get('dash');
          get.onsuccess = () => {
            const data = get.result?.data;
            db.close();
            resolve(typeof data === 'string' && data.startsWith('data:') ? data : undefined);
          };
          get.onerror = () => {
            db.close();
            resolve(undefined);
          };
        } catch {
          db.close();
          resolve(undefined);
        }
      };
    } catch {
      resolve(undefined);
    }
  });
}

/** The profile patch that carries legacy values the backend's blob lacks. */
export async function legacyProfilePatch(storage: Storage, blob: Blob_, readDashDb = readLegacyDashDb): Promise<Blob_> {
  const patch: Blob_ = {};
  for (const [key, field] of LIST_FIELDS) {
    const legacy = readJson(storage, key);
    const current = blob[field];
    if (isNonEmptyList(legacy) && !isNonEmptyList(current)) patch[field] = legacy;
  }

  const legacyProfile = readJson(storage, 'tessaryn_profile');
  if (legacyProfile && typeof legacyProfile === 'object' && !Array.isArray(legacyProfile)) {
    const user = (blob.user && typeof blob.user === 'object' ? blob.user : null) as Blob_ | null;
    const empty = !user || (isBlank(user.displayName) && isBlank(user.email) && isBlank(user.company) && isBlank(user.companyDomain));
    if (empty) patch.user = { ...(user ?? {}), ...(legacyProfile as Blob_) };
  }

  const hasPicture = typeof blob.dash_image === 'string' && blob.dash_image.startsWith('data:');
  if (!hasPicture) {
    const legacy = storage.getItem('tessaryn_dash_image');
    if (legacy && legacy.startsWith('data:')) patch.dash_image = legacy;
    else {
      const fromDb = await readDashDb();
      if (fromDb) patch.dash_image = fromDb;
    }
  }

  const history = { ...((blob.terminal_history && typeof blob.terminal_history === 'object' ? blob.terminal_history : {}) as Blob_) };
  let added = false;
  for (let i = 0; i < storage.length; i += 1) {
    const key = storage.key(i);
    if (!key || !key.startsWith(TERMINAL_PREFIX)) continue;
    const projectId = key.slice(TERMINAL_PREFIX.length);
    const value = readJson(storage, key);
    if (!projectId || !isNonEmptyList(value)) continue;
    if (isNonEmptyList(history[projectId])) continue;
    history[projectId] = value;
    added = true;
  }
  if (added) patch.terminal_history = history;
  return patch;
}

function removeLegacyData(storage: Storage): void {
  try {
    for (const key of LEGACY_KEYS) storage.removeItem(key);
    const terminalKeys: string[] = [];
    for (let i = 0; i < storage.length; i += 1) {
      const key = storage.key(i);
      if (key && key.startsWith(TERMINAL_PREFIX)) terminalKeys.push(key);
    }
    for (const key of terminalKeys) storage.removeItem(key);
  } catch {
    /* ignored */
  }
  try {
    if (typeof indexedDB !== 'undefined') indexedDB.deleteDatabase('tessaryn_dash');
  } catch {
    /* ignored */
  }
  try {
    storage.setItem(LEGACY_IMPORT_MARKER, '1');
  } catch {
    /* ignored */
  }
}

/** Runs the import once per browser profile; every failure ends it quietly so it runs again next time. */
export async function importLegacyBrowserData(storage: Storage = window.localStorage): Promise<void> {
  try {
    if (storage.getItem(LEGACY_IMPORT_MARKER) === '1') return;
    const answer = await fetchProfiles();
    if (answer.status !== 'ok') return;
    const blob = (answer.profiles && typeof answer.profiles === 'object' ? answer.profiles : {}) as Blob_;
    const patch = await legacyProfilePatch(storage, blob);
    if (Object.keys(patch).length > 0 && !(await saveProfileFields(patch))) return;

    const legacyProjects = readJson(storage, 'tessaryn_projects');
    if (isNonEmptyList(legacyProjects)) {
      const projects = await getProjects();
      if (projects.status !== 'ok') return;
      if (Array.isArray(projects.projects) && projects.projects.length === 0) await syncProjectsToMCP(legacyProjects, projects.revision);
    }

    const legacyConnections = readJson(storage, 'tessaryn_connections');
    if (legacyConnections && typeof legacyConnections === 'object' && !Array.isArray(legacyConnections) && Object.keys(legacyConnections).length > 0) {
      const current = await getConnections();
      const map = current.connections;
      if (!map || Object.keys(map).length === 0) await saveConnections(legacyConnections as ConnectionsBody);
    }

    removeLegacyData(storage);
  } catch {
    /* tried again at the next start */
  }
}
