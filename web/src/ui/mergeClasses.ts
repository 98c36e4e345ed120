import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

export type { ClassValue };

/**
 * One class string from texts, lists and records; of two utilities that set
 * the same property under the same variants only the later one stays. Our own
 * classes (orlo-*, glass-*) are not utilities and always stay.
 */
export function mergeClasses(...values: ClassValue[]): string {
  return twMerge(clsx(values));
}
