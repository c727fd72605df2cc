// JSON shapes of the server's replies, as the UI reads them.

export interface MediaTag {
  id: number;
  name: string;
  color: string | null;
  solid: boolean;
  text_color: string | null;
}

export interface MediaPennant {
  id: number;
  name: string;
  short_label: string;
  color: string;
  text_color: string;
}

export interface MediaPerson {
  id: number;
  name: string;
  profile_image_path: string | null;
}

export interface MediaItem {
  id: number;
  chiffre: string;
  original_name: string;
  display_title: string;
  media_type: "video" | "photo" | string;
  path: string;
  file_size: number;
  date_created: string | null;
  duration_seconds: number | null;
  rating: number | null;
  favorite: boolean;
  organized: boolean;
  color_label: string | null;
  thumb_path: string | null;
  play_count: number;
  codec_video: string | null;
  resolution: string | null;
  container: string | null;
  created_at: string;
  thumbs_up: number;
  latitude: number | null;
  longitude: number | null;
  overlay_layout: string | null;
  trickplay_path: string | null;
  language?: string;
  rights?: string;
  publisher?: string;
  codec_audio?: string; // the detail only
  tags?: MediaTag[];
  pennants?: MediaPennant[];
  persons?: MediaPerson[];
}

export interface MediaPage {
  items: MediaItem[] | null;
  limit: number;
  offset: number;
  total_count: number;
}

export interface Tag {
  id: number;
  name: string;
  color: string | null;
  category: string | null;
  parent_tag_id: number | null;
  description: string | null;
  tag_group_id: number | null;
  is_person_tag: boolean;
  solid: boolean;
  text_color: string | null;
  sort_order: number;
  media_count?: number;
}

export interface TagGroup {
  id: number;
  name: string;
  number: number;
  sort_order: number | null;
  color: string | null;
  category_id: number | null;
  tags?: Tag[];
}

export interface TagCategory {
  id: number;
  name: string;
  color: string | null;
  sort_order: number | null;
}

export interface Pennant {
  id: number;
  name: string;
  short_label: string;
  color: string;
  text_color: string;
}

export interface Person {
  id: number;
  name: string;
  nickname: string | null;
  profile_image_path: string | null;
  favorite: boolean;
  rating: number;
  video_count: number;
  total_duration: number;
}

export interface Studio {
  id: number;
  name: string;
  url: string | null;
  description: string | null;
  media_count: number;
}

export interface MediaGroup {
  id: number;
  name: string;
  group_type: string;
  description: string | null;
  member_count: number;
}

export interface TaskInfo {
  id: string;
  type: string;
  label: string;
  current: number;
  total: number;
  status: "running" | "done" | "error" | "stopped" | string;
  started_at: string;
  message?: string; // why a run failed or what a stopped one left undone, in the server's words
  eta?: string;
  speed?: number;
}

export interface AuthStatus {
  has_password: boolean;
  require_login: boolean;
  totp_enabled: boolean;
  username: string;
  webauthn_enabled: boolean;
}

export interface MediaPath {
  id: number;
  path: string;
  media_count: number;
  total_size: number;
}
