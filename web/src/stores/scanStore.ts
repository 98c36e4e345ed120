// The page-wide scan store. This holds its settings half, which the shell
// fills from the settings; the scan itself joins it with the scanning views.
import { create } from 'zustand';
import { defaultEnabledDevelopmentCategories } from '../lib/developmentCategories';
import type { AiToolRuleConfig, DevelopmentCacheCategory } from '../lib/types';

export interface ScanSettingsState {
  roots: string[];
  enabledDevelopmentCategories: DevelopmentCacheCategory[];
  aiToolRules: AiToolRuleConfig[];
  defaultSelectCautionItems: boolean;
  setRoots(roots: string[]): void;
  setEnabledDevelopmentCategories(categories: DevelopmentCacheCategory[]): void;
  setAiToolRules(rules: AiToolRuleConfig[]): void;
  setDefaultSelectCautionItems(value: boolean): void;
}

export const scanStore = create<ScanSettingsState>()((set) => ({
  roots: [],
  enabledDevelopmentCategories: [...defaultEnabledDevelopmentCategories],
  aiToolRules: [],
  defaultSelectCautionItems: false,
  setRoots: (roots) => set({ roots }),
  setEnabledDevelopmentCategories: (enabledDevelopmentCategories) => set({ enabledDevelopmentCategories }),
  setAiToolRules: (aiToolRules) => set({ aiToolRules }),
  setDefaultSelectCautionItems: (defaultSelectCautionItems) => set({ defaultSelectCautionItems }),
}));
