import { useSearchParams } from 'react-router';

import { SetupChecklist } from '../components/SetupChecklist';
import { Placeholder } from './Placeholder';

export function OverviewPage() {
  return (
    <Placeholder eyebrow="OVERVIEW" title="Overview" description="The state of the execution agent, its connections and what is left to set up.">
      <SetupChecklist />
    </Placeholder>
  );
}

export function TerminalsPage() {
  return <Placeholder eyebrow="METATRADER" title="Terminals" description="The MetaTrader terminals on this machine and their connectors." />;
}

export function SourcesPage() {
  const [params] = useSearchParams();
  const source = params.get('source') === 'discord' ? 'Discord' : 'Telegram';
  return (
    <Placeholder
      eyebrow="SIGNAL SOURCES"
      title="Sources"
      description={`Sign in to Telegram or Discord and choose the channels to read. Showing ${source}.`}
    />
  );
}

export function SignalsPage() {
  return <Placeholder eyebrow="SIGNAL INBOX" title="Signals" description="Messages read from your channels and the trade signals found in them." />;
}

export function RoutingPage() {
  return <Placeholder eyebrow="ROUTING" title="Routing" description="Where signals go, at what volume, and with which symbol names." />;
}

export function ActivityPage() {
  return <Placeholder eyebrow="EXECUTION" title="Activity" description="Trade commands sent to MetaTrader and what became of them." />;
}

export function DiagnosticsPage() {
  return <Placeholder eyebrow="DIAGNOSTICS" title="Diagnostics" description="The agent's health, its cloud sync and its local API." />;
}

export function SettingsPage() {
  return <Placeholder eyebrow="SETTINGS" title="Settings" description="Pairing, appearance and local data." />;
}

export function AboutPage() {
  return <Placeholder eyebrow="ABOUT" title="About" description="A local execution agent that turns normalized trade commands into MetaTrader orders." />;
}
