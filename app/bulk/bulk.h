// Bulk actions over a selection of recordings: their plans, summaries and
// reports, the queued transcription batches, and exporting recordings' audio
// and transcripts to files the user picks.
#pragma once

#include "app/bulk/routes.h"
