// A new settings file's values (on a machine with one scan worker), for the
// page's unit tests and the browser suite's fake backend alike.
import type { AppSettings } from '../lib/types';

export const newSettingsFile: AppSettings = {
  theme_mode: 'system',
  locale_mode: 'zh-CN',
  macos_menu_bar_enabled: true,
  project_roots: ['~/'],
  exclude_paths: ['~/Applications', '~/Library/Mobile Documents'],
  exclude_patterns: ['*.app'],
  allowed_privacy_scoped_dirs: [],
  enabled_development_categories: ['NodeFrontend', 'Rust', 'Go', 'Python', 'JavaJvm', 'Homebrew', 'AiTools', 'Xcode', 'Ide'],
  ai_tool_rules: ['codex', 'claude', 'openclaw', 'gemini', 'aider'].map((key) => ({ key, scan_enabled: true, cleanup_enabled: true })),
  scan_parallelism: 1,
  custom_rules_file: null,
  disk_monitor_enabled: true,
  disk_monitor_interval_seconds: 300,
  disk_monitor_threshold_percent: 15,
  auto_update_enabled: false,
  scheduled_scan_enabled: false,
  scheduled_scan_interval_seconds: 3600,
  scheduled_scan_notify_on_result: true,
  default_select_caution_items: false,
};
