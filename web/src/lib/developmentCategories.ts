import type { DevelopmentCacheCategory } from './types';

export type CategoryIcon = 'package' | 'code' | 'boxes' | 'bot' | 'folder-cog' | 'database';

export interface DevelopmentCategoryInfo {
  value: DevelopmentCacheCategory;
  icon: CategoryIcon;
  titleKey: string;
  descriptionKey: string;
  enabledByDefault: boolean;
  needsFullDiskAccess: boolean;
}

function info(value: DevelopmentCacheCategory, icon: CategoryIcon, enabledByDefault: boolean): DevelopmentCategoryInfo {
  return {
    value,
    icon,
    titleKey: `workspace.category.${value}.title`,
    descriptionKey: `workspace.category.${value}.description`,
    enabledByDefault,
    needsFullDiskAccess: !enabledByDefault,
  };
}

/** The eleven categories in their fixed order. */
export const developmentCategories: readonly DevelopmentCategoryInfo[] = [
  info('NodeFrontend', 'package', true),
  info('Rust', 'code', true),
  info('Go', 'code', true),
  info('Python', 'code', true),
  info('JavaJvm', 'package', true),
  info('Homebrew', 'package', true),
  info('Docker', 'boxes', false),
  info('AiTools', 'bot', true),
  info('Xcode', 'code', true),
  info('Ide', 'folder-cog', true),
  info('SystemCache', 'database', false),
];

export const categoryOrder: readonly DevelopmentCacheCategory[] = developmentCategories.map((c) => c.value);

export const defaultEnabledDevelopmentCategories: readonly DevelopmentCacheCategory[] = developmentCategories
  .filter((c) => c.enabledByDefault)
  .map((c) => c.value);

export const fullDiskAccessCategories: ReadonlySet<DevelopmentCacheCategory> = new Set(['Docker', 'SystemCache']);

export function needsFullDiskAccess(category: DevelopmentCacheCategory): boolean {
  return fullDiskAccessCategories.has(category);
}
