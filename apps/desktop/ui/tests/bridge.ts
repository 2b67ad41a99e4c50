// A stand-in for the window's bridge: records every call and answers from a script.
import type { WindowEvent } from '../src/lib/transport';

export interface Call {
  command: string;
  args: unknown[];
}

export interface FakeBridge {
  calls: Call[];
  emit: (event: string, payload: unknown) => void;
  listeners: Map<string, Set<(event: WindowEvent<unknown>) => void>>;
}

export function installBridge(answer: (command: string, args: unknown) => Promise<unknown> = () => Promise.resolve(null)): FakeBridge {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(event: WindowEvent<unknown>) => void>>();
  window.__TESSARINE__ = {
    invoke(command: string, ...args: unknown[]) {
      calls.push({ command, args });
      return answer(command, args[0]);
    },
    listen(event: string, callback: (event: WindowEvent<unknown>) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(callback);
      return Promise.resolve(() => listeners.get(event)!.delete(callback));
    },
  } as Window['__TESSARINE__'];
  return {
    calls,
    listeners,
    emit: (event, payload) => listeners.get(event)?.forEach((callback) => callback({ event, payload })),
  };
}

export function removeBridge() {
  delete window.__TESSARINE__;
}
