// The per-installation profile blob: load, partial save and the change event.
import { apiUrl, query } from '../address';
import { errorText, getJson, patchJson, type Answer, type JsonObject } from '../request';

export const PROFILES_UPDATED_EVENT = 'tessaryn-deploy-profiles-updated';

export function fetchProfiles(omit?: string[]): Promise<Answer> {
  const q = omit && omit.length > 0 ? query({ omit: omit.join(',') }) : '';
  return getJson(apiUrl(`/api/deploy/profiles${q}`), 120000);
}

export async function loadProfiles(): Promise<JsonObject> {
  try {
    const answer = await fetchProfiles(['dash_image']);
    const profiles = answer.profiles;
    if (answer.status === 'ok' && profiles && typeof profiles === 'object' && !Array.isArray(profiles)) {
      return { ...(profiles as JsonObject) };
    }
  } catch {
    /* never fails */
  }
  return {};
}

export async function fetchDashImage(): Promise<string | undefined> {
  try {
    const answer = await getJson(apiUrl('/api/deploy/profiles/dash-image'), 120000);
    if (answer.status === 'ok' && typeof answer.dash_image === 'string' && answer.dash_image.startsWith('data:')) {
      return answer.dash_image;
    }
  } catch {
    /* never fails */
  }
  return undefined;
}

/** The patch of a profile save: undefined fields left out, explicit nulls kept. */
export function profilePatch(fields: Record<string, unknown>): Record<string, unknown> {
  const patch: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(fields)) if (value !== undefined) patch[key] = value;
  return patch;
}

/** Saves profile fields; resolves to null on success, else to the failure's text. Never fails. */
export async function saveProfileFieldsReporting(fields: Record<string, unknown>): Promise<string | null> {
  try {
    await patchJson(apiUrl('/api/deploy/profiles'), profilePatch(fields), 120000);
    window.dispatchEvent(new Event(PROFILES_UPDATED_EVENT));
    return null;
  } catch (error) {
    return errorText(error, 'Unknown error');
  }
}

export async function saveProfileFields(fields: Record<string, unknown>): Promise<boolean> {
  return (await saveProfileFieldsReporting(fields)) === null;
}

export function onDeployProfilesUpdated(listener: () => void): () => void {
  window.addEventListener(PROFILES_UPDATED_EVENT, listener);
  return () => window.removeEventListener(PROFILES_UPDATED_EVENT, listener);
}
