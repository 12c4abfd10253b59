/*
 * Declares low(); the Row alias behind it stays inside low.cpp.
 */
#pragma once

int low();
