/*
 * Declares low() only; stray() beside it has no declaration here.
 */
#pragma once

int low();
