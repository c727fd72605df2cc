import { Link } from "react-router-dom";
import { consentAddress, consentName, missingConsent } from "../lib/consent";

// A failure's text as the user reads it. A refusal for a missing consent says
// which one and leads to its switch, with the server's own words beside it.
export function RefusalText({ text }: { text: string }) {
  const type = missingConsent(text);
  if (!type) return <>{text}</>;
  return (
    <>
      This needs your consent to {consentName(type)}, which is not given.{" "}
      <Link to={consentAddress(type)}>Give it on the Privacy page</Link>.
      <span className="refusal-server">
        The server said: <span data-testid="server-text">{text}</span>
      </span>
    </>
  );
}
