import { hashKey, useQuery, useQueryClient, type UseQueryResult } from '@tanstack/react-query';
import { useEffect } from 'react';

import { getBridgeStatus, getCloudStatus, getPairingStatus } from './commands';
import type { CloudStatus } from './records';
import { queryKeys } from './keys';
import type { Read, ShellReads } from './readiness';
import { getRoutingSettings } from './routing';
import { listSources } from './sources';

export const shellPollMs = 5_000;

export function read<T>(query: UseQueryResult<T>): Read<T> {
  return { data: query.data, pending: query.isPending, error: query.isError ? query.error : null };
}

// The four reads that decide whether the agent trades and how far setup has come. Pairing is not
// polled: Settings writes its answers into the cache, and the frame reads it again whenever the
// cloud link changes state (a pairing made or dropped anywhere moves the link).
export function useShellReads(): ShellReads {
  const pairing = useQuery({ queryKey: queryKeys.pairingStatus, queryFn: getPairingStatus });
  const bridge = useQuery({ queryKey: queryKeys.bridgeStatus, queryFn: getBridgeStatus, refetchInterval: shellPollMs });
  const routing = useQuery({ queryKey: queryKeys.routingSettings, queryFn: getRoutingSettings, refetchInterval: shellPollMs });
  const sources = useQuery({ queryKey: queryKeys.sources, queryFn: listSources, refetchInterval: shellPollMs });
  return { pairing: read(pairing), bridge: read(bridge), routing: read(routing), sources: read(sources) };
}

// Used once, by the frame: reads the pairing status again after each change of the cloud link's
// state. The first answer only records the state. Every answer is compared as it lands in the
// cache rather than as it is drawn: a loaded machine may draw two answers as one, and the change
// between them would go unseen.
export function usePairingFollowsCloud(): void {
  const client = useQueryClient();
  useQuery({
    queryKey: queryKeys.cloudStatus,
    queryFn: getCloudStatus,
    refetchInterval: shellPollMs,
    select: (status) => status.state,
  });
  useEffect(() => {
    const cloudHash = hashKey(queryKeys.cloudStatus);
    let seen: string | undefined;
    const take = () => {
      const state = client.getQueryData<CloudStatus>(queryKeys.cloudStatus)?.state;
      if (state === undefined) return;
      if (seen !== undefined && seen !== state) void client.invalidateQueries({ queryKey: queryKeys.pairingStatus });
      seen = state;
    };
    take();
    return client.getQueryCache().subscribe((event) => {
      if (event.type === 'updated' && event.action.type === 'success' && event.query.queryHash === cloudHash) take();
    });
  }, [client]);
}
