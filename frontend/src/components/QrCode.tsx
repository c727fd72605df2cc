import { QRCodeSVG } from "qrcode.react";

// A text as a QR code, drawn as SVG: dark modules on a white ground with the
// quiet zone around it, so a phone's camera reads it on the dark page too.
// The figure carries the name; the drawing itself is hidden from screen
// readers, which would otherwise meet a second, nameless picture.
export function QrCode({ value, label, size = 200 }: { value: string; label: string; size?: number }) {
  return (
    <figure className="qr-code" role="img" aria-label={label} data-testid="qr-code">
      <QRCodeSVG aria-hidden value={value} size={size} level="M" marginSize={4} bgColor="#ffffff" fgColor="#000000" />
    </figure>
  );
}
