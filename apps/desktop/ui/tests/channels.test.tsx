import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';

import type { ChannelManagement, SourceChannel, SourceChannelList } from '../src/lib/sources';
import {
  allowedBadge, emptyListText, fallbackSwitch, groupByParent, managementSwitch, secondLine, selectedBadge, shownGroups, toggled,
} from '../src/screens/sources/channelRules';
import { SourceChannelsPanel } from '../src/screens/sources/SourceChannelsPanel';
import { SourceManagementPanel } from '../src/screens/sources/SourceManagementPanel';
import { removeBridge } from './bridge';
import { renderScreen, requestsOf } from './screen';

afterEach(() => {
  cleanup();
  removeBridge();
});

const channel = (externalId: string, parentTitle: string | null = null, changes: Partial<SourceChannel> = {}): SourceChannel => ({
  externalId, title: `Channel ${externalId}`, username: null, parentTitle, sourceType: parentTitle ? 'DISCORD' : 'TELEGRAM', channelType: 'CHANNEL', ...changes,
});

const row = (channelId: string, manageEnabled: boolean, manageFallbackRecent: boolean): ChannelManagement => ({
  channelId, title: `Channel ${channelId}`, parentTitle: null, manageEnabled, manageFallbackRecent,
});

describe('grouping', () => {
  it.each<[string, SourceChannel[], [string | null, string[]][]]>([
    ['telegram: one group without a caption', [channel('1'), channel('2')], [[null, ['1', '2']]]],
    [
      'three servers in the order they first appear, members in list order',
      [channel('a', 'Zeta'), channel('b', 'Alpha'), channel('c', 'Zeta'), channel('d', 'Mid'), channel('e', 'Alpha')],
      [['Zeta', ['a', 'c']], ['Alpha', ['b', 'e']], ['Mid', ['d']]],
    ],
    ['nothing', [], []],
  ])('%s', (_name, channels, groups) => {
    expect(groupByParent(channels).map((group) => [group.caption, group.options.map((option) => option.externalId)])).toEqual(groups);
  });

  it('lists stored ids the source no longer reports last, under their own caption', () => {
    const list: SourceChannelList = { channels: [channel('1')], selectedChannelIds: ['gone', '1'] };
    expect(shownGroups(list).map((group) => [group.caption, group.options.map((option) => option.title)])).toEqual([
      [null, ['Channel 1']],
      ['No longer available', ['gone']],
    ]);
  });

  it.each<[Partial<SourceChannel>, string]>([
    [{ username: 'goldsignals' }, '@goldsignals'],
    [{ channelType: 'GUILD_TEXT' }, 'guild text'],
    [{ channelType: 'SUPERGROUP' }, 'supergroup'],
  ])('second line of %o', (changes, text) => {
    expect(secondLine(channel('x', null, changes))).toBe(text);
  });
});

describe('selection and flags', () => {
  it('appends a newly ticked channel at the end and removes an unticked one', () => {
    expect(toggled(['b', 'a'], 'c')).toEqual(['b', 'a', 'c']);
    expect(toggled(['b', 'a', 'c'], 'a')).toEqual(['b', 'c']);
    expect(toggled(toggled(['b', 'a'], 'a'), 'a')).toEqual(['b', 'a']);
  });

  it.each<[string, ChannelManagement, 'switch' | 'fallback', boolean, [boolean, boolean]]>([
    ['management off with the fallback on turns both off', row('1', true, true), 'switch', false, [false, false]],
    ['management on again leaves the fallback off', row('1', false, false), 'switch', true, [true, false]],
    ['management on keeps a stored fallback', row('1', false, true), 'switch', true, [true, true]],
    ['fallback on keeps management as stored', row('1', true, false), 'fallback', true, [true, true]],
    ['fallback off', row('1', true, true), 'fallback', false, [true, false]],
  ])('%s', (_name, stored, box, on, [manageEnabled, manageFallbackRecent]) => {
    const flags = box === 'switch' ? managementSwitch(stored, on) : fallbackSwitch(stored, on);
    expect(flags).toEqual({ manageEnabled, manageFallbackRecent });
  });

  it.each<[string, { label: string; tone: string }, string, string]>([
    ['nothing selected', selectedBadge(0), '0 selected', 'neutral'],
    ['two selected', selectedBadge(2), '2 selected', 'good'],
    ['none allowed', allowedBadge([row('1', false, false)]), '0 allowed', 'neutral'],
    ['two allowed', allowedBadge([row('1', true, false), row('2', true, true), row('3', false, false)]), '2 allowed', 'warn'],
  ])('%s', (_name, badge, label, tone) => {
    expect(badge).toEqual({ label, tone });
  });

  it.each([
    ['Discord', 'DISCORD', 'No readable channels were found in this Discord account. Only text and announcement channels you can read are listed.'],
    ['Telegram', 'TELEGRAM', 'No readable channels were found in this Telegram account.'],
  ] as const)('empty %s list', (label, type, text) => {
    expect(emptyListText(label, type)).toBe(text);
  });
});

describe('SourceChannelsPanel', () => {
  it('saves the effective selection in order, keeps an unavailable id until unticked, and shows the answer', async () => {
    let stored: SourceChannelList = { channels: [channel('a', 'Zeta'), channel('b', 'Alpha')], selectedChannelIds: ['gone', 'b'] };
    const { bridge } = renderScreen(<SourceChannelsPanel sourceType="DISCORD" label="Discord" />, {
      get_source_channels: () => stored,
      set_source_channels: (request) => {
        const ids = (request as { channelIds: string[] }).channelIds;
        if (ids.includes('gone')) throw 'one or more selected Discord channels are unavailable';
        stored = { ...stored, selectedChannelIds: ids };
        return stored;
      },
    });
    expect(await screen.findByText('2 selected')).toBeTruthy();
    const save = screen.getByRole('button', { name: 'Save selection' });
    expect(save).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('checkbox', { name: /Channel a/ }));
    expect(screen.getByText('3 selected')).toBeTruthy();
    fireEvent.click(save);
    expect(await screen.findByText('one or more selected Discord channels are unavailable')).toBeTruthy();
    expect(save).toHaveProperty('disabled', false);

    const unavailable = screen.getByText('No longer available').parentElement as HTMLElement;
    fireEvent.click(within(unavailable).getByRole('checkbox', { name: /gone/ }));
    fireEvent.click(save);
    await waitFor(() => expect(save).toHaveProperty('disabled', true));
    expect(requestsOf(bridge, 'set_source_channels')).toEqual([
      { sourceType: 'DISCORD', channelIds: ['gone', 'b', 'a'] },
      { sourceType: 'DISCORD', channelIds: ['b', 'a'] },
    ]);
    expect(screen.getByText('2 selected')).toBeTruthy();
    expect(screen.queryByText('No longer available')).toBeNull();
    expect(requestsOf(bridge, 'get_source_channels')).toHaveLength(1);
  });
});

describe('SourceManagementPanel', () => {
  it('is absent without followed channels', async () => {
    const { bridge } = renderScreen(<SourceManagementPanel sourceType="TELEGRAM" label="Telegram" />, { get_source_channel_management: () => [] });
    await waitFor(() => expect(requestsOf(bridge, 'get_source_channel_management')).toHaveLength(1));
    expect(screen.queryByText('Trade management')).toBeNull();
  });

  it('sends both flags off when management is switched off and shows only what the answer stores', async () => {
    let stored = [row('1', true, true), row('2', false, false)];
    let refuse = false;
    const { bridge } = renderScreen(<SourceManagementPanel sourceType="TELEGRAM" label="Telegram" />, {
      get_source_channel_management: () => stored,
      set_source_channel_management: (request) => {
        if (refuse) throw 'channel is not followed';
        const { channelId, manageEnabled, manageFallbackRecent } = request as ChannelManagement;
        stored = stored.map((entry) => (entry.channelId === channelId ? { ...entry, manageEnabled, manageFallbackRecent } : entry));
        return stored;
      },
    });
    expect(await screen.findByText('1 allowed')).toBeTruthy();
    const switches = screen.getAllByRole('checkbox', { name: 'Allow management' });
    const fallbacks = screen.getAllByRole('checkbox', { name: /Apply to the most recent trade/ });
    expect(fallbacks[1]).toHaveProperty('disabled', true);

    fireEvent.click(switches[0]);
    await waitFor(() => expect(screen.getByText('0 allowed')).toBeTruthy());
    expect(requestsOf(bridge, 'set_source_channel_management')).toEqual([
      { sourceType: 'TELEGRAM', channelId: '1', manageEnabled: false, manageFallbackRecent: false },
    ]);
    expect(screen.getAllByRole('checkbox', { name: /Apply to the most recent trade/ })[0]).toHaveProperty('checked', false);

    refuse = true;
    fireEvent.click(screen.getAllByRole('checkbox', { name: 'Allow management' })[1]);
    expect(await screen.findByText('channel is not followed')).toBeTruthy();
    expect(screen.getAllByRole('checkbox', { name: 'Allow management' })[1]).toHaveProperty('checked', false);
  });
  it('reads the stored flags again after every answer, also when a refusal came after the change was stored', async () => {
    let stored = [row('1', false, false)];
    let storeThenRefuse = false;
    const { bridge } = renderScreen(<SourceManagementPanel sourceType="DISCORD" label="Discord" />, {
      get_source_channel_management: () => stored,
      set_source_channel_management: (request) => {
        const { manageEnabled, manageFallbackRecent } = request as ChannelManagement;
        stored = [{ ...stored[0], manageEnabled, manageFallbackRecent }];
        if (storeThenRefuse) throw 'source channel management update failed: database is locked';
        return stored;
      },
    });
    expect(await screen.findByText('0 allowed')).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Allow management' }));
    await waitFor(() => expect(requestsOf(bridge, 'get_source_channel_management')).toHaveLength(2));
    expect(screen.getByText('1 allowed')).toBeTruthy();

    storeThenRefuse = true;
    fireEvent.click(screen.getByRole('checkbox', { name: /Apply to the most recent trade/ }));
    expect(await screen.findByText('source channel management update failed: database is locked')).toBeTruthy();
    await waitFor(() => expect(requestsOf(bridge, 'get_source_channel_management')).toHaveLength(3));
    await waitFor(() => expect(screen.getByRole('checkbox', { name: /Apply to the most recent trade/ })).toHaveProperty('checked', true));
    expect(screen.getByRole('checkbox', { name: 'Allow management' })).toHaveProperty('disabled', false);
  });

  it('shows a failed read instead of hiding the panel, and keeps the last good rows beside it', async () => {
    let failRead: string | null = 'local database error: disk I/O error';
    const { client } = renderScreen(<SourceManagementPanel sourceType="TELEGRAM" label="Telegram" />, {
      get_source_channel_management: () => {
        if (failRead) throw failRead;
        return [row('1', true, false)];
      },
    });
    expect((await screen.findByRole('alert')).textContent).toBe('local database error: disk I/O error');
    expect(screen.getByText('Trade management')).toBeTruthy();
    expect(screen.queryByText(/allowed/)).toBeNull();

    failRead = null;
    await client.invalidateQueries();
    expect(await screen.findByText('1 allowed')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();

    failRead = 'the agent is not running';
    await client.invalidateQueries();
    expect((await screen.findByRole('alert')).textContent).toBe('the agent is not running');
    expect(screen.getByText('1 allowed')).toBeTruthy();
    expect(screen.getByRole('checkbox', { name: 'Allow management' })).toHaveProperty('checked', true);
  });
});
