// The shared sheet comes first, so every screen's own sheet follows it in the bundle and its
// rules win where both set the same property. The screens' code is loaded later, their sheets are
// not: they stand here in the order the screens had, so the one sheet keeps its order.
import './styles.css';
import './screens/diagnostics/diagnostics.css';
import './screens/routing/routing.css';
import './screens/settings/settings.css';
import './screens/signals/signals.css';
import './screens/sources/channels.css';

import { QueryClientProvider } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { RouterProvider } from 'react-router';

import { createQueryClient, followPageVisibility } from './lib/queryClient';
import { createAppRouter } from './router';

followPageVisibility();
const queryClient = createQueryClient();
const router = createAppRouter();

createRoot(document.getElementById('root') as HTMLElement).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <RouterProvider router={router} />
    </QueryClientProvider>
  </StrictMode>,
);
