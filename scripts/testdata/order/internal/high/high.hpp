/*
 * Declares high() for low.cpp, which calls it from another directory.
 */
#pragma once

int high();
