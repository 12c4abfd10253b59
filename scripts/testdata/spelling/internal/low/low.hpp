/*
 * Declares low(); low.cpp includes this header by its bare file name.
 */
#pragma once

int low();
