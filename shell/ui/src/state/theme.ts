// Colour theme: read from and written to browser storage, applied to the page root.
export const DARK_MODE_KEY = 'tessaryn_dark_mode';

/** The theme a stored value means: absent or "1" is dark, anything else light. */
export function darkModeFromStored(value: string | null): boolean {
  return value === null || value === '1';
}

export function readDarkMode(): boolean {
  try {
    return darkModeFromStored(window.localStorage.getItem(DARK_MODE_KEY));
  } catch {
    return true;
  }
}

export function applyDarkMode(dark: boolean): void {
  const root = document.documentElement;
  root.classList.toggle('dark', dark);
  root.style.colorScheme = dark ? 'dark' : 'light';
  try {
    window.localStorage.setItem(DARK_MODE_KEY, dark ? '1' : '0');
  } catch {
    /* storage errors are ignored */
  }
}
