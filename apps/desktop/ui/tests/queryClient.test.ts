import { focusManager, MutationObserver, QueryObserver } from '@tanstack/react-query';

import { createQueryClient, followPageVisibility } from '../src/lib/queryClient';

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

afterEach(() => {
  setVisibility('visible');
  vi.useRealTimers();
});

describe('query cache defaults', () => {
  it('calls a failing read once more after a second, then reports its error', async () => {
    vi.useFakeTimers();
    const client = createQueryClient();
    const read = vi.fn(() => Promise.reject('bridge is down'));
    const observer = new QueryObserver(client, { queryKey: ['bridge-status'], queryFn: read });
    const unsubscribe = observer.subscribe(() => {});
    await vi.advanceTimersByTimeAsync(999);
    expect(read).toHaveBeenCalledTimes(1);
    expect(observer.getCurrentResult().status).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    expect(read).toHaveBeenCalledTimes(2);
    expect(observer.getCurrentResult().error).toBe('bridge is down');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(read).toHaveBeenCalledTimes(2);
    unsubscribe();
  });

  it('never retries a change', async () => {
    const client = createQueryClient();
    const change = vi.fn(() => Promise.reject('refused'));
    const observer = new MutationObserver(client, { mutationFn: change });
    await expect(observer.mutate()).rejects.toBe('refused');
    expect(change).toHaveBeenCalledTimes(1);
  });

  it('runs reads whatever the browser thinks of the network', async () => {
    const client = createQueryClient();
    const online = vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(false);
    await expect(client.fetchQuery({ queryKey: ['sources'], queryFn: () => Promise.resolve([]) })).resolves.toEqual([]);
    online.mockRestore();
  });

  it('pauses polling while the page is hidden and refreshes stale answers when it is shown', async () => {
    vi.useFakeTimers();
    followPageVisibility();
    const client = createQueryClient();
    client.mount();
    const read = vi.fn(() => Promise.resolve({ activeSessions: 0 }));
    const observer = new QueryObserver(client, { queryKey: ['bridge-status'], queryFn: read, refetchInterval: 5000 });
    const unsubscribe = observer.subscribe(() => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(read).toHaveBeenCalledTimes(2);

    setVisibility('hidden');
    expect(focusManager.isFocused()).toBe(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(read).toHaveBeenCalledTimes(2);

    setVisibility('visible');
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(3);
    unsubscribe();
    client.unmount();
  });

  it('does not refresh a fresh answer when the page is shown again', async () => {
    vi.useFakeTimers();
    followPageVisibility();
    const client = createQueryClient();
    client.mount();
    const read = vi.fn(() => Promise.resolve({ version: '0.1.0' }));
    const observer = new QueryObserver(client, { queryKey: ['agent-status'], queryFn: read });
    const unsubscribe = observer.subscribe(() => {});
    await vi.advanceTimersByTimeAsync(0);
    setVisibility('hidden');
    await vi.advanceTimersByTimeAsync(2000);
    setVisibility('visible');
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(1);
    unsubscribe();
    client.unmount();
  });
});
