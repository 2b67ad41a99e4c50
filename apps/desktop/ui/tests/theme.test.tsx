import { act, cleanup, render, screen } from '@testing-library/react';

import { ThemeToggle } from '../src/components/ThemeToggle';
import { readStoredTheme, themeStorageKey, useThemeStore } from '../src/stores/theme';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe('stored theme', () => {
  it.each<[string | null, string]>([
    [null, 'dark'],
    ['light', 'light'],
    ['dark', 'dark'],
    ['Light', 'dark'],
    [' light', 'dark'],
    ['"light"', 'dark'],
    ['', 'dark'],
    ['blue', 'dark'],
  ])('%j gives %s', (stored, theme) => {
    if (stored !== null) localStorage.setItem(themeStorageKey, stored);
    expect(readStoredTheme(localStorage)).toBe(theme);
  });

  it('an unreadable storage gives dark', () => {
    expect(readStoredTheme({ getItem: () => { throw new Error('denied'); } })).toBe('dark');
    expect(readStoredTheme(undefined)).toBe('dark');
  });
});

describe('ThemeToggle', () => {
  it('switches the theme, stores it and marks the page', () => {
    useThemeStore.setState({ theme: 'dark' });
    render(<ThemeToggle />);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    act(() => screen.getByRole('button', { name: 'Switch to light theme' }).click());
    expect(localStorage.getItem('theme')).toBe('light');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    act(() => screen.getByRole('button', { name: 'Switch to dark theme' }).click());
    expect(localStorage.getItem('theme')).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });

  it('with a label names the other theme', () => {
    useThemeStore.setState({ theme: 'light' });
    render(<ThemeToggle showLabel />);
    expect(screen.getByRole('button').textContent).toBe('Use dark theme');
  });
});
