// The brand mark: a rising line over a base line, ending in a dot.
export function BrandMark({ size = 20 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" fill="none" aria-hidden="true" focusable="false">
      <path d="M5 27h22" stroke="#fff" strokeWidth={2} strokeLinecap="round" opacity={0.4} />
      <path
        d="M5 21l7.5-8.5 5 5L26 6"
        stroke="#fff"
        strokeWidth={2.5}
        strokeLinecap="round"
        strokeLinejoin="round"
        fill="none"
      />
      <circle cx="26" cy="6" r="2.6" fill="#fff" />
    </svg>
  );
}
