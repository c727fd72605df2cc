// Security keys and platform authenticators through the browser's Web
// Authentication interface. The server hands out the challenge and checks the
// answer; the browser talks to the authenticator. Every binary field travels
// as URL-safe base64.

import { api } from "./api";

const ES256 = -7;
const CEREMONY_TIMEOUT_MS = 60000;

export function toBase64Url(data: ArrayBuffer | Uint8Array): string {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// Accepts the text with or without padding; throws on anything that is not
// URL-safe base64, so a damaged server reply never reaches the authenticator.
export function fromBase64Url(text: string): Uint8Array<ArrayBuffer> {
  const bare = text.replace(/=+$/, "");
  if (!/^[A-Za-z0-9_-]*$/.test(bare) || bare.length % 4 === 1) throw new Error(`not URL-safe base64: "${text}"`);
  const padded = bare.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((bare.length + 3) % 4);
  const binary = atob(padded);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The server accepts only the origin http://localhost:<port>; an authenticator
// refuses the relying party "localhost" on any other host name as well.
export function securityKeyUnavailableReason(): string {
  if (typeof window === "undefined" || !window.PublicKeyCredential || !navigator.credentials)
    return "This browser has no support for security keys.";
  if (window.location.hostname !== "localhost")
    return `Security keys work only when Mavlet is opened as http://localhost:${window.location.port}.`;
  return "";
}

interface RegistrationBegin {
  challenge: string;
  rp: { id: string; name: string };
  user: { displayName: string; id: string; name: string };
}

interface AuthenticationBegin {
  challenge: string;
  credential_id: string;
}

function ceremonyFailure(err: unknown, what: string): Error {
  if (err instanceof DOMException && err.name === "NotAllowedError")
    return new Error(`${what} was cancelled or timed out.`);
  if (err instanceof DOMException && err.name === "InvalidStateError")
    return new Error("This authenticator is already registered.");
  return err instanceof Error ? err : new Error(String(err));
}

// Registers a new credential (it replaces the one registered before).
export async function registerSecurityKey(): Promise<void> {
  const begin = await api.post<RegistrationBegin>("/api/auth/webauthn/register/begin");
  let credential: PublicKeyCredential;
  try {
    credential = (await navigator.credentials.create({
      publicKey: {
        challenge: fromBase64Url(begin.challenge),
        rp: begin.rp,
        user: { id: fromBase64Url(begin.user.id), name: begin.user.name, displayName: begin.user.displayName },
        pubKeyCredParams: [{ type: "public-key", alg: ES256 }],
        authenticatorSelection: { userVerification: "required" },
        attestation: "none",
        timeout: CEREMONY_TIMEOUT_MS,
      },
    })) as PublicKeyCredential;
  } catch (err) {
    throw ceremonyFailure(err, "The registration");
  }
  const response = credential.response as AuthenticatorAttestationResponse;
  const publicKey = response.getPublicKey?.();
  if (!publicKey) throw new Error("The authenticator did not give a public key this server can use (ES256).");
  await api.post("/api/auth/webauthn/register/finish", {
    credential_id: toBase64Url(credential.rawId),
    public_key: toBase64Url(publicKey),
    client_data_json: toBase64Url(response.clientDataJSON),
    // Lets the server check that the key is the one the authenticator made.
    attestation_object: toBase64Url(response.attestationObject),
  });
}

// Asks the registered authenticator to sign the server's challenge; true when
// the server accepts the signature.
export async function verifySecurityKey(): Promise<boolean> {
  const begin = await api.post<AuthenticationBegin>("/api/auth/webauthn/authenticate/begin");
  let credential: PublicKeyCredential;
  try {
    credential = (await navigator.credentials.get({
      publicKey: {
        challenge: fromBase64Url(begin.challenge),
        rpId: "localhost",
        allowCredentials: [{ type: "public-key", id: fromBase64Url(begin.credential_id) }],
        userVerification: "required",
        timeout: CEREMONY_TIMEOUT_MS,
      },
    })) as PublicKeyCredential;
  } catch (err) {
    throw ceremonyFailure(err, "The check of the security key");
  }
  const response = credential.response as AuthenticatorAssertionResponse;
  const reply = await api.post<{ valid: boolean }>("/api/auth/webauthn/authenticate/finish", {
    credential_id: toBase64Url(credential.rawId),
    client_data_json: toBase64Url(response.clientDataJSON),
    authenticator_data: toBase64Url(response.authenticatorData),
    signature: toBase64Url(response.signature),
  });
  return reply.valid;
}
