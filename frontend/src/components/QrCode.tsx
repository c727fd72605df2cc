import { QRCodeSVG } from "qrcode.react";

// A text as a QR code, drawn as SVG: dark modules on a white ground with the
// quiet zone around it, so a phone's camera reads it on the dark page too.
export function QrCode({ value, label, size = 200 }: { value: string; label: string; size?: number }) {
  return (
    <figure className="qr-code" role="img" aria-label={label} data-testid="qr-code">
      <QRCodeSVG value={value} size={size} level="M" marginSize={4} bgColor="#ffffff" fgColor="#000000" />
    </figure>
  );
}
