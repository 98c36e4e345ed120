// One wrapper per command the page sends; nothing else spells a command name.
// Each resolves with the command's whole answer and rejects with its error text.
import { getBridge } from './bridge';
import type {
  AppSettings,
  DevelopmentCacheScanRequest,
  DevelopmentCacheScanResponse,
  DiskOverviewResponse,
  FullDiskAccessStatusResponse,
  ReclaimApplyRequest,
  ReclaimApplyResponse,
  RestoreApplyResponse,
  RestoreListResponse,
  ScheduledScanHistoryResponse,
  UpdateCheckResponse,
  UpdateInstallResponse,
} from './types';

function call<T>(cmd: string, request?: object): Promise<T> {
  return getBridge().invoke<T>(cmd, request === undefined ? undefined : { request });
}

export const api = {
  developmentCacheScan: (request: DevelopmentCacheScanRequest) => call<DevelopmentCacheScanResponse>('development_cache_scan', request),
  cancelDevelopmentCacheScan: () => call<null>('cancel_development_cache_scan'),
  fullDiskAccessStatus: () => call<FullDiskAccessStatusResponse>('full_disk_access_status'),
  diskOverview: () => call<DiskOverviewResponse>('disk_overview'),
  homeFolder: () => call<string>('home_folder'),
  scheduledScanHistory: () => call<ScheduledScanHistoryResponse>('scheduled_scan_history'),
  // The command layer reads only the ids; the mode travels as the caller gives it.
  reclaimApply: (findingIds: string[], mode: ReclaimApplyRequest['mode'] = 'MoveToTrash') =>
    call<ReclaimApplyResponse>('reclaim_apply', { finding_ids: findingIds, mode } satisfies ReclaimApplyRequest),
  cancelCleanup: () => call<null>('cancel_cleanup'),
  configRead: () => call<AppSettings>('config_read'),
  configUpdate: (settings: AppSettings) => call<AppSettings>('config_update', settings),
  pickPath: (kind: 'directory') => call<string | null>('pick_path', { kind }),
  openExternalUrl: (url: string) => call<null>('open_external_url', { url }),
  openPath: (path: string) => call<null>('open_path', { path }),
  restoreList: () => call<RestoreListResponse>('restore_list'),
  restoreApply: (trashIds: string[]) => call<RestoreApplyResponse>('restore_apply', { trash_ids: trashIds }),
  restoreDelete: (trashIds: string[]) => call<RestoreApplyResponse>('restore_delete', { trash_ids: trashIds }),
  updateCheck: () => call<UpdateCheckResponse>('update_check', {}),
  updateInstall: () => call<UpdateInstallResponse>('update_install', {}),
  updateRestart: () => call<null>('update_restart', {}),
} as const;

export type Api = typeof api;
