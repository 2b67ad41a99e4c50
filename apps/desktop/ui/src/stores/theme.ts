import { create } from 'zustand';

export type Theme = 'dark' | 'light';

export const themeStorageKey = 'theme';

// Only the exact text "light" selects the light theme; anything else stored, or nothing, is dark.
export function readStoredTheme(storage: Pick<Storage, 'getItem'> | undefined): Theme {
  try {
    return storage?.getItem(themeStorageKey) === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

function storage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

interface ThemeState {
  theme: Theme;
  toggle: () => void;
}

export const useThemeStore = create<ThemeState>((set, get) => ({
  theme: readStoredTheme(storage()),
  toggle: () => {
    const next: Theme = get().theme === 'dark' ? 'light' : 'dark';
    try {
      storage()?.setItem(themeStorageKey, next);
    } catch {
      // A full or refused storage keeps the choice for this run only.
    }
    set({ theme: next });
  },
}));

// The page shows the chosen theme from the store's first value on, before any component renders.
function show(theme: Theme) {
  if (typeof document !== 'undefined') document.documentElement.setAttribute('data-theme', theme);
}

show(useThemeStore.getState().theme);
useThemeStore.subscribe((state, previous) => {
  if (state.theme !== previous.theme) show(state.theme);
});
