import { AnimatePresence, LazyMotion } from 'motion/react';
import * as m from 'motion/react-m';
import { memo, Suspense, type ComponentType } from 'react';
import type { Stage } from '../../stores/flowStore';
import { standardTransition } from '../../ui/motion';
import { LoadingFallback } from './LoadingFallback';

export type { Stage } from '../../stores/flowStore';

/** The view of each stage, handed in by the shell that assembles the page. */
export type StageViews = Record<Stage, ComponentType>;

const loadMotionFeatures = () => import('./motionFeatures').then((module) => module.default);

// Each view reads its own slices of the stores: nothing above it redraws it.
const View = memo(function View({ stage, views }: { stage: Stage; views: StageViews }) {
  const Shown = views[stage];
  return <Shown />;
});

/** One view at a time: the leaving one finishes its exit before the next one mounts. */
export function StageRenderer({ stage, views }: { stage: Stage; views: StageViews }) {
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
            <View stage={stage} views={views} />
          </Suspense>
        </m.div>
      </AnimatePresence>
    </LazyMotion>
  );
}
