import { Bot, Boxes, Code, Database, FolderCog, Package, type LucideIcon } from 'lucide-react';
import type { CategoryIcon as IconName } from '../../lib/developmentCategories';
import type { DevelopmentCacheCategory } from '../../lib/types';
import { categoryInfo } from './resultsModel';

const icons: Record<IconName, LucideIcon> = {
  package: Package,
  code: Code,
  boxes: Boxes,
  bot: Bot,
  'folder-cog': FolderCog,
  database: Database,
};

export function CategoryIcon({ category, className }: { category: DevelopmentCacheCategory; className?: string }) {
  const Icon = icons[categoryInfo(category)?.icon ?? 'package'];
  return <Icon className={className} aria-hidden />;
}
