// Renders a screen with a fresh query cache and router over a fake window bridge.
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { createMemoryRouter, RouterProvider } from 'react-router';

import { installBridge, type FakeBridge } from './bridge';

export type Answers = Record<string, (request: unknown) => unknown>;

// Each command answers from its entry; an entry that throws rejects the call with that value.
// A command without an entry rejects as the agent does for an unknown command.
export function renderScreen(element: ReactElement, answers: Answers): { bridge: FakeBridge; client: QueryClient } {
  const bridge = installBridge((command, args) => {
    const answer = answers[command];
    if (!answer) return Promise.reject(`no window command is named ${command}`);
    try {
      return Promise.resolve(answer((args as { request?: unknown } | undefined)?.request));
    } catch (refusal) {
      return Promise.reject(refusal);
    }
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } });
  const router = createMemoryRouter([{ path: '*', element }]);
  render(
    <QueryClientProvider client={client}>
      <RouterProvider router={router} />
    </QueryClientProvider>,
  );
  return { bridge, client };
}

export function requestsOf(bridge: FakeBridge, command: string): unknown[] {
  return bridge.calls
    .filter((call) => call.command === command)
    .map((call) => (call.args[0] as { request?: unknown } | undefined)?.request);
}
