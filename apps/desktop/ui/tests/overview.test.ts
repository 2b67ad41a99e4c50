// @vitest-environment node
import type { Read } from '../src/lib/readiness';
import type { AgentStatus, BridgeStatus, CloudStatus, FileChannelStatus } from '../src/lib/records';
import {
  agentBadge, cloudCard, databaseCard, failedReads, terminalsCard, transportCard, versionText,
} from '../src/screens/overview/rules';

const answered = <T,>(data: T): Read<T> => ({ data, pending: false, error: null });
const loading = <T,>(): Read<T> => ({ data: undefined, pending: true, error: null });
const failed = <T,>(data?: T): Read<T> => ({ data, pending: false, error: 'the agent is gone' });

const bridge = (state: BridgeStatus['state'], activeSessions: number, detail: string | null = null) =>
  answered({ state, activeSessions, detail } as BridgeStatus);
const files = (installationsUsingFileTransport: number) => answered({ installationsUsingFileTransport } as FileChannelStatus);
const cloud = (state: string, reconnectAttempt = 0) => answered({ state, reconnectAttempt } as CloudStatus);
const agent = (databaseReady: boolean) => answered({ version: '0.1.0', environment: 'production', databaseReady } as AgentStatus);

const shown = (card: { value: string; badge: string; tone: string; detail?: string | null }) =>
  `${card.value} | ${card.badge} | ${card.tone}${card.detail ? ` | ${card.detail}` : ''}`;

describe('overview cards', () => {
  it.each<[string, Read<BridgeStatus>, string]>([
    ['no answer yet', loading(), '0 | Checking | neutral'],
    ['listening without terminals', bridge('LISTENING', 0), '0 | Ready to connect | neutral'],
    ['listening with two terminals', bridge('LISTENING', 2), '2 | Executing | good'],
    ['failed with a stale positive count', bridge('FAILED', 2), '2 | FAILED | bad'],
    ['failed shows its reason', bridge('FAILED', 0, 'address 127.0.0.1:7878 is in use'), '0 | FAILED | bad | address 127.0.0.1:7878 is in use'],
    ['a listening bridge shows no earlier problem', bridge('LISTENING', 0, 'accept failed once'), '0 | Ready to connect | neutral'],
    ['starting', bridge('STARTING', 0), '0 | STARTING | neutral'],
    ['a failed read keeps the last answer', failed({ state: 'LISTENING', activeSessions: 1 } as BridgeStatus), '1 | Executing | good'],
  ])('terminals: %s', (_name, read, expected) => {
    expect(shown(terminalsCard(read))).toBe(expected);
  });

  it.each<[string, Read<BridgeStatus>, Read<FileChannelStatus>, string]>([
    ['no terminal wins over the file count', bridge('LISTENING', 0), files(1), 'Idle | No terminal yet | neutral'],
    ['two terminals, one through files', bridge('LISTENING', 2), files(1), 'File channel | No permissions needed | good'],
    ['terminals over HTTP only', bridge('LISTENING', 1), files(0), 'Loopback HTTP | Fast path | good'],
    ['file channel not answered yet', bridge('FAILED', 1), loading(), 'Loopback HTTP | Fast path | good'],
  ])('transport: %s', (_name, bridgeRead, fileRead, expected) => {
    expect(shown(transportCard(bridgeRead, fileRead))).toBe(expected);
  });

  it.each<[string, Read<CloudStatus>, string]>([
    ['connected', cloud('CONNECTED'), 'Connected | Secure | good'],
    ['connecting', cloud('CONNECTING'), 'Connecting | CONNECTING | neutral'],
    ['backing off at attempt 3', cloud('BACKING_OFF', 3), 'Reconnecting | Retry 3 | warn'],
    ['unpaired', cloud('UNPAIRED'), 'Unpaired | UNPAIRED | neutral'],
    ['no answer', loading(), 'Unpaired | Checking | neutral'],
  ])('cloud: %s', (_name, read, expected) => {
    expect(shown(cloudCard(read))).toBe(expected);
  });

  it.each<[string, Read<AgentStatus>, string, string]>([
    ['ready', agent(true), 'Ready | Healthy | good', 'Agent online good'],
    // A database the agent reports broken is a failure, not a pending check.
    ['answered with the database not ready', agent(false), 'Unavailable | Check diagnostics | bad', 'Agent online good'],
    ['pending', loading(), 'Checking | Pending | neutral', 'Starting agent neutral'],
    ['failed', failed(), 'Unavailable | Check diagnostics | bad', 'Status unavailable bad'],
    ['failed after an earlier good answer', failed({ databaseReady: true, version: '0.1.0' } as AgentStatus), 'Unavailable | Check diagnostics | bad', 'Status unavailable bad'],
  ])('database and header: %s', (_name, read, card, header) => {
    expect(shown(databaseCard(read))).toBe(card);
    const badge = agentBadge(read);
    expect(`${badge.label} ${badge.tone}`).toBe(header);
  });

  it('version reads v and the version, or a dash before the first answer', () => {
    expect(versionText(agent(true))).toBe('v0.1.0');
    expect(versionText(loading())).toBe('—');
  });

  it('lists the failure of each read that failed, in card order', () => {
    const reads = {
      agent: agent(true),
      cloud: { data: undefined, pending: false, error: 'cloud gone' },
      bridge: { data: undefined, pending: false, error: 'bridge gone' },
      fileChannel: files(0),
    };
    expect(failedReads(reads)).toEqual(['bridge gone', 'cloud gone']);
  });
});
