// The consents the user gives on the Privacy page, and how a refusal for a
// missing one is read: the server answers "<type> consent not granted".

export const CONSENT_PURPOSES: { type: string; label: string; short: string }[] = [
  { type: "ai_analysis", label: "AI analysis of media (tags, captions, search vectors)", short: "AI analysis of media" },
  { type: "face_recognition", label: "Face recognition (face scan, person suggestions)", short: "face recognition" },
  { type: "usage_stats", label: "Usage statistics", short: "usage statistics" },
];

// The consent type a refusal names, or null for any other text.
export function missingConsent(text: string): string | null {
  const match = /^([a-z_]+) consent not granted\b/.exec(text.trim());
  return match ? match[1] : null;
}

export function consentName(type: string): string {
  return CONSENT_PURPOSES.find((p) => p.type === type)?.short ?? type.replace(/_/g, " ");
}

// The element id of a consent's row on the Privacy page, and its address.
export function consentAnchor(type: string): string {
  return `consent-${type}`;
}

export function consentAddress(type: string): string {
  return `/privacy#${consentAnchor(type)}`;
}
