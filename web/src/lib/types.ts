// Records the page reads or sends, keyed as the backend writes them. 64-bit
// counts arrive as JSON numbers: exact up to 2^53, rounded beyond.

export type DevelopmentCacheCategory =
  'NodeFrontend' | 'Rust' | 'Go' | 'Python' | 'JavaJvm' | 'Homebrew' | 'Docker' | 'AiTools' | 'Xcode' | 'Ide' | 'SystemCache';

export type SafetyLevel = 'Safe' | 'Caution' | 'Danger';
export type RiskLevel = 'Safe' | 'Caution' | 'Dangerous';
export type AiToolKey = 'codex' | 'claude' | 'openclaw' | 'gemini' | 'aider';

export interface AiToolRuleConfig {
  key: string;
  scan_enabled: boolean;
  cleanup_enabled: boolean;
}

/** The settings object of `config_read`, and the request of `config_update`. */
export interface AppSettings {
  theme_mode: string;
  locale_mode: string;
  macos_menu_bar_enabled: boolean;
  project_roots: string[];
  exclude_paths: string[];
  exclude_patterns: string[];
  allowed_privacy_scoped_dirs: string[];
  enabled_development_categories: DevelopmentCacheCategory[];
  ai_tool_rules: AiToolRuleConfig[];
  scan_parallelism: number;
  custom_rules_file: string | null;
  disk_monitor_enabled: boolean;
  disk_monitor_interval_seconds: number;
  disk_monitor_threshold_percent: number;
  auto_update_enabled: boolean;
  scheduled_scan_enabled: boolean;
  scheduled_scan_interval_seconds: number;
  scheduled_scan_notify_on_result: boolean;
  default_select_caution_items: boolean;
}

export interface DevelopmentCacheScanItem {
  id: string;
  category: DevelopmentCacheCategory;
  ai_tool_key: string | null;
  name: string;
  /** Shown for a plain item; for an item made by listing a folder, a pattern such as "/tmp/claude-*". */
  path: string;
  /** What a release moves: `path` alone for a plain item, the listed entries for the others. */
  reclaim_paths: string[];
  size_bytes: number;
  file_count: number;
  dir_count: number;
  safety_level: SafetyLevel;
  last_modified: number | null;
}

export interface DevelopmentCacheCategorySummary {
  category: DevelopmentCacheCategory;
  title: string;
  item_count: number;
  file_count: number;
  dir_count: number;
  total_size_bytes: number;
}

export interface DevelopmentCacheScanFailure {
  path: string;
  message: string;
}

export interface DevelopmentCacheScanReport {
  items: DevelopmentCacheScanItem[];
  categories: DevelopmentCacheCategorySummary[];
  total_size_bytes: number;
  total_file_count: number;
  scanned_path_count: number;
  failed_path_count: number;
  skipped_path_count: number;
  failures_truncated: boolean;
  started_at: number;
  duration_ms: number;
  cancelled: boolean;
  timed_out: boolean;
  statistics_complete: boolean;
  failures: DevelopmentCacheScanFailure[];
}

export interface DevelopmentCacheScanRequest {
  roots: string[];
  categories: DevelopmentCacheCategory[];
}

export interface DevelopmentCacheScanResponse {
  report: DevelopmentCacheScanReport;
}

export interface DevelopmentCacheScanProgressPayload {
  current_path: string;
  scanned_bytes: number;
  scanned_file_count: number;
  scanned_path_count: number;
  failed_path_count: number;
  progress_percent: number;
  total_path_count: number;
}

/** The desktop system the backend runs on. */
export type Platform = 'linux' | 'macos';

export interface FullDiskAccessStatusResponse {
  status: 'granted' | 'denied' | 'unknown';
  granted: boolean;
  platform: Platform;
}

export interface DiskOverviewResponse {
  total_bytes: number;
  available_bytes: number;
  used_bytes: number;
  used_percent: number;
}

export interface ScanHistoryDelta {
  finding_count_delta: number;
  total_bytes_delta: number;
}

export interface CleanupSpaceSnapshot {
  before_finding_count: number;
  after_finding_count: number;
  finding_count_delta: number;
  before_total_bytes: number;
  after_total_bytes: number;
  reclaimed_bytes: number;
}

export interface ScheduledScanHistoryEntry {
  started_at_unix: number;
  duration_seconds: number;
  trigger: string;
  status: string;
  roots: string[];
  finding_count: number;
  total_bytes: number;
  error_message: string | null;
  comparison_to_previous: ScanHistoryDelta | null;
  cleanup_snapshot: CleanupSpaceSnapshot | null;
}

export interface ScheduledScanHistoryResponse {
  entries: ScheduledScanHistoryEntry[];
}

export type ReclaimEntryStatus = 'Succeeded' | 'Failed' | 'Skipped';

export interface ReclaimResultEntry {
  finding_id: string;
  status: ReclaimEntryStatus;
  path: string | null;
  bytes: number;
  message: string | null;
}

export interface ReclaimResult {
  success_count: number;
  failed_count: number;
  reclaimed_bytes: number;
  entries: ReclaimResultEntry[];
}

export interface ReclaimApplyRequest {
  finding_ids: string[];
  mode: 'MoveToTrash';
}

export interface ReclaimApplyResponse {
  result: ReclaimResult;
}

export type CleanupProgressStatus =
  { type: 'Starting' | 'Processing' | 'Paused' | 'Completed' | 'Cancelled' } | { type: 'Failed'; data: string };

export interface CleanupProgressEvent {
  progress_id: string;
  total_items: number;
  completed_items: number;
  total_bytes: number;
  completed_bytes: number;
  current_item: string | null;
  estimated_remaining_seconds: number | null;
  status: CleanupProgressStatus;
}

export interface RestoreEntry {
  id: string;
  original_path: string;
  payload_path: string;
  rule_id: string;
  title: string;
  size_bytes: number;
  file_count: number;
  deleted_at: number;
  expires_at: number;
  risk_level: RiskLevel;
  safety_level: SafetyLevel;
}

export interface RestoreListResponse {
  entries: RestoreEntry[];
}

/** Answer of both `restore_apply` and `restore_delete`. */
export interface RestoreApplyResponse {
  succeeded: string[];
  failed: [string, string][];
}

export interface UpdateCheckResponse {
  current_version: string;
  available: boolean;
  target_version: string | null;
  restriction_reason: string | null;
}

export interface UpdateInstallResponse {
  installed: boolean;
  target_version: string | null;
}

export interface UpdateDownloadProgressPayload {
  target_version: string;
  downloaded_bytes: number;
  total_bytes: number | null;
  progress_percent: number | null;
}

export interface UpdateInstallStartedPayload {
  target_version: string;
}

/** Payload types of the events the page subscribes to. */
export interface PageEvents {
  'development-cache-scan:progress': DevelopmentCacheScanProgressPayload;
  'development-cache-scan:complete': DevelopmentCacheScanReport;
  'cleanup:progress': CleanupProgressEvent;
  'update:download-progress': UpdateDownloadProgressPayload;
  'update:install-started': UpdateInstallStartedPayload;
}
