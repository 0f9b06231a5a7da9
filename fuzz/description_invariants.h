// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "experiment/experiment.h"

// The rules of a valid description (docs/experiment.md), stated again by hand over
// the values the reader hands on, so that the fuzz target checks the reader's
// verdict against them rather than against the reader's own interpretation of the
// rules file: aborts when an accepted description breaks one.
void requireDescriptionRules(const ExperimentDescription& d);
