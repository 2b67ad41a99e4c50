import { useState, type ComponentType } from 'react';
import { NavLink, Outlet } from 'react-router';

import { BrandMark } from './components/BrandMark';
import {
  ChatIcon, CloseIcon, GaugeIcon, GearIcon, InboxIcon, InfoIcon, MenuIcon, PlugIcon, PulseIcon, RouteIcon, WrenchIcon,
  type IconProps,
} from './components/icons';
import { ThemeToggle } from './components/ThemeToggle';
import { ToastHost } from './components/ToastHost';
import { TradingIndicator } from './components/TradingIndicator';
import { usePairingFollowsCloud } from './lib/shellQueries';

export const navigation: { label: string; path: string; icon: ComponentType<IconProps> }[] = [
  { label: 'Overview', path: '/overview', icon: GaugeIcon },
  { label: 'Terminals', path: '/terminals', icon: PlugIcon },
  { label: 'Sources', path: '/sources', icon: ChatIcon },
  { label: 'Signals', path: '/signals', icon: InboxIcon },
  { label: 'Routing', path: '/routing', icon: RouteIcon },
  { label: 'Activity', path: '/activity', icon: PulseIcon },
  { label: 'Diagnostics', path: '/diagnostics', icon: WrenchIcon },
  { label: 'Settings', path: '/settings', icon: GearIcon },
  { label: 'About', path: '/about', icon: InfoIcon },
];

export const appVersionText = 'v0.1.0';

// Its own component, so a change of the cloud link re-renders nothing else.
function PairingWatch() {
  usePairingFollowsCloud();
  return null;
}

// The frame: the drawer's menu button, its scrim, the sidebar, the screen and the toasts.
export function App() {
  const [drawerOpen, setDrawerOpen] = useState(false);
  const close = () => setDrawerOpen(false);
  return (
    <div className={`app-frame${drawerOpen ? ' drawer-open' : ''}`}>
      <div className="ambience" aria-hidden="true" />
      <button type="button" className="icon-button menu-button" aria-label="Open navigation" onClick={() => setDrawerOpen(true)}>
        <MenuIcon size={18} />
      </button>
      {drawerOpen ? <button type="button" className="scrim" aria-label="Close navigation" onClick={close} /> : null}
      <aside className="sidebar">
        <div className="brand">
          <span className="brand-tile">
            <BrandMark size={19} />
          </span>
          <span className="brand-text">
            <span className="brand-name">Tessarine</span>
            <span className="brand-line">Execution Agent</span>
          </span>
          <button type="button" className="icon-button drawer-close" aria-label="Close navigation" onClick={close}>
            <CloseIcon size={16} />
          </button>
        </div>
        <nav className="primary-nav" aria-label="Primary navigation">
          {navigation.map(({ label, path, icon: Icon }) => (
            <NavLink key={path} to={path} className="nav-entry" onClick={close}>
              <Icon size={18} className="nav-icon" />
              <span>{label}</span>
            </NavLink>
          ))}
        </nav>
        <div className="sidebar-spacer" />
        <TradingIndicator />
        <footer className="sidebar-footer">
          <ThemeToggle />
          <span className="version-text">{appVersionText}</span>
        </footer>
      </aside>
      <main className="content">
        <Outlet />
      </main>
      <ToastHost />
      <PairingWatch />
    </div>
  );
}
