import { Placeholder } from './Placeholder';

export function SignalsPage() {
  return <Placeholder eyebrow="SIGNAL INBOX" title="Signals" description="Messages read from your channels and the trade signals found in them." />;
}

export function RoutingPage() {
  return <Placeholder eyebrow="ROUTING" title="Routing" description="Where signals go, at what volume, and with which symbol names." />;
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
