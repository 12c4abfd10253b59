/*
 * Declares low(), whose value comes from a macro inside low.cpp.
 */
#pragma once

int low();
