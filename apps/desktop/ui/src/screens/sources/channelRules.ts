// Rules of the channel selection and trade-management panels.

import type { Tone } from '../../components/StatusBadge';
import type { ChannelManagement, SourceChannel, SourceChannelList, SourceType } from '../../lib/sources';

export interface ChannelOption {
  externalId: string;
  title: string;
  secondLine: string;
}

export interface ChannelGroup {
  caption: string | null;
  options: ChannelOption[];
}

export const unavailableCaption = 'No longer available';

export function secondLine(channel: Pick<SourceChannel, 'username' | 'channelType'>): string {
  return channel.username ? `@${channel.username}` : channel.channelType.replace(/_/g, ' ').toLowerCase();
}

// Groups in the order of their first member; members keep the list's order.
export function groupByParent(channels: SourceChannel[]): ChannelGroup[] {
  const groups = new Map<string | null, ChannelGroup>();
  for (const channel of channels) {
    const caption = channel.parentTitle ?? null;
    let group = groups.get(caption);
    if (!group) {
      group = { caption, options: [] };
      groups.set(caption, group);
    }
    group.options.push({ externalId: channel.externalId, title: channel.title, secondLine: secondLine(channel) });
  }
  return [...groups.values()];
}

// The groups shown: the source's channels, then the stored ids it no longer lists, so that they
// can be unticked (a save naming a channel the source cannot read is refused).
export function shownGroups(list: SourceChannelList): ChannelGroup[] {
  const groups = groupByParent(list.channels);
  const listed = new Set(list.channels.map((channel) => channel.externalId));
  const missing = list.selectedChannelIds.filter((id) => !listed.has(id));
  if (missing.length > 0) {
    groups.push({
      caption: unavailableCaption,
      options: missing.map((id) => ({ externalId: id, title: id, secondLine: 'not listed by the source' })),
    });
  }
  return groups;
}

export function effectiveSelection(unsaved: string[] | null, list: SourceChannelList | undefined): string[] {
  return unsaved ?? list?.selectedChannelIds ?? [];
}

// Unticking removes the id; ticking appends it after the channels chosen before.
export function toggled(selection: string[], id: string): string[] {
  return selection.includes(id) ? selection.filter((entry) => entry !== id) : [...selection, id];
}

export function selectedBadge(count: number): { label: string; tone: Tone } {
  return { label: `${count} selected`, tone: count > 0 ? 'good' : 'neutral' };
}

export function allowedBadge(rows: ChannelManagement[]): { label: string; tone: Tone } {
  const count = rows.filter((row) => row.manageEnabled).length;
  return { label: `${count} allowed`, tone: count > 0 ? 'warn' : 'neutral' };
}

export function emptyListText(label: string, sourceType: SourceType): string {
  const base = `No readable channels were found in this ${label} account.`;
  return sourceType === 'DISCORD' ? `${base} Only text and announcement channels you can read are listed.` : base;
}

export interface ManagementFlags {
  manageEnabled: boolean;
  manageFallbackRecent: boolean;
}

// Turning management off always turns the fallback off with it; turning it on leaves the
// fallback as stored, which is off after any earlier switch-off.
export function managementSwitch(row: ChannelManagement, on: boolean): ManagementFlags {
  return { manageEnabled: on, manageFallbackRecent: on && row.manageFallbackRecent };
}

export function fallbackSwitch(row: ChannelManagement, on: boolean): ManagementFlags {
  return { manageEnabled: row.manageEnabled, manageFallbackRecent: on };
}

export function managementLine(row: ChannelManagement): string {
  const parent = row.parentTitle ? `${row.parentTitle} · ` : '';
  return parent + (row.manageEnabled ? 'close, partial, break-even and modify instructions are honoured' : 'entry signals only');
}
