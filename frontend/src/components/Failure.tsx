import { errorText } from "../lib/api";
import { RefusalText } from "./RefusalText";

// A failed request's text under the control that made it; nothing when empty.
export function Failure({ text }: { text: unknown }) {
  const message = typeof text === "string" ? text : text ? errorText(text) : "";
  return message ? (
    <p className="inline-error" role="alert">
      <RefusalText text={message} />
    </p>
  ) : null;
}
