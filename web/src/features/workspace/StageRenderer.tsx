import { AnimatePresence, LazyMotion } from 'motion/react';
import * as m from 'motion/react-m';
import { memo, Suspense } from 'react';
import type { Stage } from '../../stores/flowStore';
import { standardTransition } from '../../ui/motion';
import { IdleView } from '../scan/IdlePage';
import { LoadingFallback } from './LoadingFallback';
import { preloadable } from './preload';

export type { Stage } from '../../stores/flowStore';

const loadMotionFeatures = () => import('./motionFeatures').then((module) => module.default);

// Only the home view is part of the main module; the others load ahead once
// the page is idle, so a change of view waits for no code.
const scanning = preloadable(() => import('../scan/ScanningPage'));
const results = preloadable(() => import('../results/ResultsPage'));
const restore = preloadable(() => import('../restore/RestorePage'));

/** Loads every stage view's code; resolves when all of it is there. */
export function preloadStageViews(): Promise<void> {
  return Promise.all([scanning.preload(), results.preload(), restore.preload()]).then(() => undefined);
}

// Each view reads its own slices of the stores: nothing above it redraws it.
const View = memo(function View({ stage }: { stage: Stage }) {
  switch (stage) {
    case 'idle':
      return <IdleView />;
    case 'scanning':
      return <scanning.View />;
    case 'results':
      return <results.View />;
    case 'restore':
      return <restore.View />;
  }
});

/** One view at a time: the leaving one finishes its exit before the next one mounts. */
export function StageRenderer({ stage }: { stage: Stage }) {
  return (
    <LazyMotion features={loadMotionFeatures} strict>
      <AnimatePresence mode="wait">
        <m.div
          key={stage}
          data-stage={stage}
          className="h-full min-h-0 w-full"
          initial={{ opacity: 0, y: 12 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: -8 }}
          transition={standardTransition}
        >
          <Suspense fallback={<LoadingFallback />}>
            <View stage={stage} />
          </Suspense>
        </m.div>
      </AnimatePresence>
    </LazyMotion>
  );
}
