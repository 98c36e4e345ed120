// The page-wide scan store: the settings that shape a scan (the shell fills
// them), the scan in progress with its thinned progress, the last report and
// the selection made in it.
import { create } from 'zustand';
import { defaultEnabledDevelopmentCategories } from '../lib/developmentCategories';
import type { AiToolRuleConfig, DevelopmentCacheCategory, DevelopmentCacheScanReport } from '../lib/types';

export type ScanStatus = 'idle' | 'running' | 'done' | 'error';

export interface ScanFields {
  status: ScanStatus;
  errorMessage: string;
  report: DevelopmentCacheScanReport | null;
  selectedFindingIds: string[];
  progressPercent: number;
  scannedFileCount: number;
  recentPaths: string[];
  scanStartedAt: number | null;
}

export interface ScanState extends ScanFields {
  roots: string[];
  enabledDevelopmentCategories: DevelopmentCacheCategory[];
  aiToolRules: AiToolRuleConfig[];
  defaultSelectCautionItems: boolean;
  runScan(roots: string[], categories: DevelopmentCacheCategory[]): Promise<void>;
  cancelScan(): void;
  setRoots(roots: string[]): void;
  setEnabledDevelopmentCategories(categories: DevelopmentCacheCategory[]): void;
  setAiToolRules(rules: AiToolRuleConfig[]): void;
  setSelectedFindingIds(ids: string[]): void;
  setDefaultSelectCautionItems(value: boolean): void;
  clearResults(): void;
}

export const initialScanFields = (): ScanFields => ({
  status: 'idle',
  errorMessage: '',
  report: null,
  selectedFindingIds: [],
  progressPercent: 0,
  scannedFileCount: 0,
  recentPaths: [],
  scanStartedAt: null,
});

// Stand-in until the scan itself is built: the fields and the setters.
export const scanStore = create<ScanState>()((set) => ({
  ...initialScanFields(),
  roots: [],
  enabledDevelopmentCategories: [...defaultEnabledDevelopmentCategories],
  aiToolRules: [],
  defaultSelectCautionItems: false,
  runScan: async () => undefined,
  cancelScan: () => undefined,
  setRoots: (roots) => set({ roots }),
  setEnabledDevelopmentCategories: (enabledDevelopmentCategories) => set({ enabledDevelopmentCategories }),
  setAiToolRules: (aiToolRules) => set({ aiToolRules }),
  setSelectedFindingIds: (selectedFindingIds) => set({ selectedFindingIds }),
  setDefaultSelectCautionItems: (defaultSelectCautionItems) => set({ defaultSelectCautionItems }),
  clearResults: () => set(initialScanFields()),
}));
