import { useThemeStore } from '../stores/theme';
import { MoonIcon, SunIcon } from './icons';

export function ThemeToggle({ showLabel = false }: { showLabel?: boolean }) {
  const theme = useThemeStore((state) => state.theme);
  const toggle = useThemeStore((state) => state.toggle);
  const other = theme === 'dark' ? 'light' : 'dark';

  const picture = theme === 'dark' ? <MoonIcon size={16} /> : <SunIcon size={16} />;
  if (showLabel) {
    return (
      <button type="button" className="secondary-button theme-button" onClick={toggle}>
        {picture}
        <span>Use {other} theme</span>
      </button>
    );
  }
  return (
    <button type="button" className="icon-button" onClick={toggle} aria-label={`Switch to ${other} theme`} title={`Switch to ${other} theme`}>
      {picture}
    </button>
  );
}
