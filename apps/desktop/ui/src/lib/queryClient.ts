import { focusManager, QueryClient } from '@tanstack/react-query';

export const staleTimeMs = 5_000;
export const retryDelayMs = 1_000;
export const unusedEntryLifetimeMs = 5 * 60_000;

// One cache for the whole page. Reads are retried once; changes never are.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: staleTimeMs,
        gcTime: unusedEntryLifetimeMs,
        retry: 1,
        retryDelay: retryDelayMs,
        refetchIntervalInBackground: false,
        refetchOnWindowFocus: true,
        refetchOnReconnect: false,
        // The agent runs on this machine: whether the network is up says nothing about it.
        networkMode: 'always',
      },
      mutations: { retry: false, networkMode: 'always' },
    },
  });
}

// Polling follows the page's visibility, not the window's focus: a window behind another one
// still shows its screen and keeps it fresh, while a hidden page polls nothing and refreshes
// what is stale as soon as it is shown again.
export function followPageVisibility(): void {
  focusManager.setEventListener((handleFocus) => {
    const changed = () => handleFocus(document.visibilityState === 'visible');
    document.addEventListener('visibilitychange', changed);
    return () => document.removeEventListener('visibilitychange', changed);
  });
}
