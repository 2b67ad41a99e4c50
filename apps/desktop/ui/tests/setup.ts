import { configure } from '@testing-library/react';

// waitFor gives up after 1 s by default; a loaded two-core machine can take that long to run a
// few renders. A real failure still fails, only later.
configure({ asyncUtilTimeout: 10_000 });
