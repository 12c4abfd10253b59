/*
 * Declares high(), which peer() in the low directory calls.
 */
#pragma once

int high();
