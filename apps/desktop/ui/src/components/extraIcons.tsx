// Icons of the inbox, Diagnostics and About screens, drawn like the rest of the set.

import { icon } from './icons';

export const SearchIcon = icon(
  <>
    <circle cx="11" cy="11" r="6.5" />
    <path d="m16 16 4.5 4.5" />
  </>,
);
export const FileKeyIcon = icon(
  <>
    <path d="M14 3.5H7a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2v-10z" />
    <path d="M14 3.5v5h5" />
    <circle cx="10.5" cy="14" r="2" />
    <path d="M12.5 14H16v2" />
  </>,
);
export const WifiIcon = icon(
  <>
    <path d="M3.5 9.5a12 12 0 0 1 17 0M6.5 12.8a7.5 7.5 0 0 1 11 0M9.5 16a3.3 3.3 0 0 1 5 0" />
    <circle cx="12" cy="19" r="0.9" />
  </>,
);
