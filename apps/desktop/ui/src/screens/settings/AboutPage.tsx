import { useQuery } from '@tanstack/react-query';

import { BrandMark } from '../../components/BrandMark';
import { FileKeyIcon, WifiIcon } from '../../components/extraIcons';
import { LockIcon, ShieldIcon } from '../../components/icons';
import { PageHeader } from '../../components/PageHeader';
import { StatusBadge } from '../../components/StatusBadge';
import { getAgentStatus } from '../../lib/commands';
import { queryKeys } from '../../lib/keys';
import { PRINCIPLES, versionLine } from './rules';
import './settings.css';

const principleIcons = {
  lock: <LockIcon size={18} />,
  'file-key': <FileKeyIcon size={18} />,
  wifi: <WifiIcon size={18} />,
};

export function AboutPage() {
  const agent = useQuery({ queryKey: queryKeys.agentStatus, queryFn: getAgentStatus });
  const badge = agent.isError
    ? { label: 'Agent unreachable', tone: 'bad' as const }
    : agent.data
      ? { label: 'Running', tone: 'good' as const }
      : { label: 'Starting', tone: 'neutral' as const };
  return (
    <>
      <PageHeader
        eyebrow="MIRELOCK"
        title="About"
        description="A local execution agent that turns normalized trade commands into MetaTrader orders."
        action={<StatusBadge label={badge.label} tone={badge.tone} />}
      />
      <section className="panel about-card">
        <span className="brand-tile about-mark">
          <BrandMark size={30} />
        </span>
        <div>
          <h2>Tessarine</h2>
          <p className="about-version">{versionLine(agent.data)}</p>
        </div>
      </section>
      <div className="settings-grid about-principles">
        {PRINCIPLES.map((principle) => (
          <section key={principle.title} className="panel setting-card">
            <span className="principle-icon" aria-hidden="true">
              {principleIcons[principle.icon]}
            </span>
            <div>
              <h3>{principle.title}</h3>
              <p>{principle.text}</p>
            </div>
          </section>
        ))}
      </div>
      <div className="notice about-risk">
        <span className="notice-marker" aria-hidden="true">
          <ShieldIcon size={12} />
        </span>
        <p>
          <strong>Trading carries risk.</strong> Tessarine executes the commands it is given; it does not give advice or guarantee
          outcomes. Validate every configuration on a demo account before connecting a live one.
        </p>
      </div>
    </>
  );
}
