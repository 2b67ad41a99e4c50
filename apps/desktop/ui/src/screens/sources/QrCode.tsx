import { QRCodeSVG } from 'qrcode.react';

// Drawn as inline SVG: the window's policy allows no data: images. Black on white inside a white
// frame, so that it scans in the dark theme as well.
export function QrCode({ link }: { link: string }) {
  return (
    <div className="qr-frame">
      <QRCodeSVG value={link} size={220} level="M" marginSize={2} bgColor="#ffffff" fgColor="#000000" title="Sign-in QR code" />
    </div>
  );
}
