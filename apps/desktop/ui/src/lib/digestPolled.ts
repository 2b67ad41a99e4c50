import { useQuery, useQueryClient, type QueryKey } from '@tanstack/react-query';

// A long list polled through its digest: each poll asks the agent for a short digest of the list
// and fetches the list itself only when the digest differs from the one it was fetched with, so
// a screen at rest receives and compares a few bytes every interval rather than the whole list.

export interface Digested<T> {
  digest: string;
  value: T;
}

// The digest is asked first: a list fetched after it is at least as new, so a change made between
// the two calls moves the next digest and the list is fetched again.
export async function fetchUnlessUnchanged<T>(
  held: Digested<T> | undefined,
  digest: () => Promise<string>,
  fetch: () => Promise<T>,
): Promise<Digested<T>> {
  const now = await digest();
  if (held !== undefined && held.digest === now) return held;
  return { digest: now, value: await fetch() };
}

function valueOf<T>(data: Digested<T>): T {
  return data.value;
}

export function useDigestPolledQuery<T>(key: QueryKey, digest: () => Promise<string>, fetch: () => Promise<T>, intervalMs: number) {
  const client = useQueryClient();
  return useQuery({
    queryKey: key,
    queryFn: () => fetchUnlessUnchanged(client.getQueryData<Digested<T>>(key), digest, fetch),
    select: valueOf<T>,
    refetchInterval: intervalMs,
  });
}
