// Included by every source of this folder that does floating-point arithmetic on model values;
// it applies to the functions defined after it. The detectors' results must match the plain
// IEEE-754 evaluation of their formulas, each operation rounded on its own: a multiply-add
// fused by the compiler (or fast-math reassociation) changes interval bounds and severities.
#ifndef TQ_RUNTIME_AFD_FPARITH_H_
#define TQ_RUNTIME_AFD_FPARITH_H_

#if defined(__FAST_MATH__)
#error "the fault detectors must not be built with -ffast-math"
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif  // TQ_RUNTIME_AFD_FPARITH_H_
