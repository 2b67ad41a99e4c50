import { useQuery, type UseQueryResult } from '@tanstack/react-query';

import { getBridgeStatus, getPairingStatus } from './commands';
import { queryKeys } from './keys';
import type { Read, ShellReads } from './readiness';
import { getRoutingSettings } from './routing';
import { listSources } from './sources';

export const shellPollMs = 5_000;

export function read<T>(query: UseQueryResult<T>): Read<T> {
  return { data: query.data, pending: query.isPending, error: query.isError ? query.error : null };
}

// The four reads that decide whether the agent trades. Pairing is not polled: Settings writes
// the answers of its pairing changes into the cache.
export function useShellReads(): ShellReads {
  const pairing = useQuery({ queryKey: queryKeys.pairingStatus, queryFn: getPairingStatus });
  const bridge = useQuery({ queryKey: queryKeys.bridgeStatus, queryFn: getBridgeStatus, refetchInterval: shellPollMs });
  const routing = useQuery({ queryKey: queryKeys.routingSettings, queryFn: getRoutingSettings, refetchInterval: shellPollMs });
  const sources = useQuery({ queryKey: queryKeys.sources, queryFn: listSources, refetchInterval: shellPollMs });
  return { pairing: read(pairing), bridge: read(bridge), routing: read(routing), sources: read(sources) };
}
