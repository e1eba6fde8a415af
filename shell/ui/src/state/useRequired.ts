// Reading a context one of the page's providers gives: outside that provider it is a programming
// error, reported at once rather than as an undefined value further on.
import { useContext, type Context } from 'react';

export function useRequired<T>(context: Context<T | null>, outside: string): T {
  const value = useContext(context);
  if (!value) throw new Error(outside);
  return value;
}
