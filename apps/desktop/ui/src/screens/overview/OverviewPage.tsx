import { useQuery } from '@tanstack/react-query';

import { CloudIcon, DatabaseIcon, PlugIcon, RadioIcon, ShieldIcon } from '../../components/icons';
import { PageHeader } from '../../components/PageHeader';
import { SetupChecklist } from '../../components/SetupChecklist';
import { StatusBadge } from '../../components/StatusBadge';
import { getAgentStatus, getBridgeStatus, getCloudStatus, getFileChannelStatus } from '../../lib/commands';
import { queryKeys } from '../../lib/keys';
import { read } from '../../lib/shellQueries';
import { FailedReads, MetricCard } from '../shared';
import { agentBadge, cloudCard, databaseCard, failedReads, terminalsCard, transportCard, versionText } from './rules';

export function OverviewPage() {
  const reads = {
    agent: read(useQuery({ queryKey: queryKeys.agentStatus, queryFn: getAgentStatus })),
    cloud: read(useQuery({ queryKey: queryKeys.cloudStatus, queryFn: getCloudStatus, refetchInterval: 2_000 })),
    bridge: read(useQuery({ queryKey: queryKeys.bridgeStatus, queryFn: getBridgeStatus, refetchInterval: 2_000 })),
    fileChannel: read(useQuery({ queryKey: queryKeys.fileChannel, queryFn: getFileChannelStatus, refetchInterval: 4_000 })),
  };
  const badge = agentBadge(reads.agent);
  return (
    <>
      <PageHeader
        eyebrow="TRADING AGENT"
        title="Overview"
        description="Local execution infrastructure and runtime health."
        action={<StatusBadge label={badge.label} tone={badge.tone} />}
      />
      <FailedReads failures={failedReads(reads)} />
      <div className="metric-grid">
        <MetricCard icon={<PlugIcon size={18} />} label="Connected terminals" card={terminalsCard(reads.bridge)} />
        <MetricCard icon={<RadioIcon size={18} />} label="MetaTrader transport" card={transportCard(reads.bridge, reads.fileChannel)} />
        <MetricCard icon={<CloudIcon size={18} />} label="Cloud connection" card={cloudCard(reads.cloud)} />
        <MetricCard icon={<DatabaseIcon size={18} />} label="Local database" card={databaseCard(reads.agent)} />
      </div>
      <SetupChecklist />
      <section className="panel foundation-panel">
        <span className="icon-tile" aria-hidden="true">
          <ShieldIcon size={20} />
        </span>
        <div className="foundation-text">
          <p className="eyebrow">FOUNDATION</p>
          <h2>Execution core initialized</h2>
          <p>
            The backend lifecycle, configuration, structured logging, SQLite persistence, and versioned protocol types are
            isolated from the UI.
          </p>
        </div>
        <dl className="foundation-facts">
          <div>
            <dt>Environment</dt>
            <dd>{reads.agent.data?.environment ?? '—'}</dd>
          </div>
          <div>
            <dt>Core version</dt>
            <dd>{versionText(reads.agent)}</dd>
          </div>
        </dl>
      </section>
    </>
  );
}
