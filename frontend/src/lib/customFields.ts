// Custom fields: extra named fields the user defines for media items,
// persons, tags, markers and groups, with one text value per object. The
// server stores every value as text and checks none; the UI offers an input
// that fits the field's type and writes the text that input gives.
import { api } from "./api";

export const FIELD_TYPES = ["text", "number", "date", "bool", "select"] as const;
export type FieldType = (typeof FIELD_TYPES)[number];
export const OBJECT_TYPES = ["media", "person", "tag", "marker", "group"] as const;
export type ObjectType = (typeof OBJECT_TYPES)[number];

export const FIELD_TYPE_WORDS: Record<FieldType, string> = {
  text: "text",
  number: "number",
  date: "date",
  bool: "yes or no",
  select: "choice (free text)",
};

export const OBJECT_TYPE_WORDS: Record<ObjectType, string> = {
  media: "media items",
  person: "persons",
  tag: "tags",
  marker: "markers",
  group: "media groups",
};

export interface CustomField {
  id: number;
  name: string;
  field_type: string;
  object_type: string;
}

export interface FieldValue {
  field_id: number;
  name: string;
  field_type: string;
  value: string | null;
}

// An empty text counts as no value: the server cannot delete a value, so
// clearing one stores the empty text.
export function hasValue(v: FieldValue): boolean {
  return v.value !== null && v.value !== "";
}

// A stored value as the reader sees it.
export function valueText(v: FieldValue): string {
  if (!hasValue(v)) return "";
  if (v.field_type === "bool") return v.value === "true" ? "yes" : v.value === "false" ? "no" : v.value!;
  return v.value!;
}

// One value per field: should the server hold two rows for one field (two
// writes at the same moment), the first stands for it.
export function oneValueEach(values: FieldValue[]): FieldValue[] {
  const seen = new Set<number>();
  return values.filter((v) => !seen.has(v.field_id) && (seen.add(v.field_id), true));
}

// Whether a text fits the field's type, before it is stored.
export function valueProblem(fieldType: string, value: string): string {
  if (value === "") return "";
  if (fieldType === "number" && !Number.isFinite(Number(value))) return "Enter a number.";
  if (fieldType === "date" && !/^\d{4}-\d{2}-\d{2}$/.test(value)) return "Enter a date as year-month-day.";
  if (fieldType === "bool" && value !== "true" && value !== "false") return "Choose yes or no.";
  return "";
}

export function listFields(objectType?: string): Promise<CustomField[]> {
  const query = objectType ? `?object_type=${encodeURIComponent(objectType)}` : "";
  return api.get<CustomField[]>(`/api/custom-fields${query}`).then((l) => l ?? []);
}

export function fieldValues(objectType: string, objectId: number): Promise<FieldValue[]> {
  return api.get<FieldValue[]>(`/api/custom-fields/${objectType}/${objectId}`).then((l) => oneValueEach(l ?? []));
}

export function setFieldValue(fieldId: number, objectType: string, objectId: number, value: string): Promise<unknown> {
  return api.post("/api/custom-fields/values", { custom_field_id: fieldId, object_type: objectType, object_id: objectId, value });
}
