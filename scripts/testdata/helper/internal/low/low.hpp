/*
 * Declares low() for high.cpp, which adds one to its result.
 */
#pragma once

int low();
