function octavePluginTest()
  % Calls both plug-ins with real Octave arrays. Every failed check is
  % collected and reported together; any failure fails the test.
  failures = {};
  function check(condition, what)
    if !condition
      failures{end+1} = what;
      printf("FAILED: %s\n", what);
    end
  end
  function same = bitwiseEqual(a, b)
    same = isequal(size(a), size(b)) && isequal(isnan(a), isnan(b));
    if same
      keep = !isnan(a);
      same = isequal(typecast(a(keep), "uint64"), typecast(b(keep), "uint64"));
    end
  end
  function expectRefusal(call, identifier, messagePart)
    try
      call();
      check(false, [identifier " was not raised"]);
    catch err
      check(strcmp(err.identifier, identifier), sprintf("%s raised %s", identifier, err.identifier));
      check(!isempty(strfind(err.message, messagePart)), sprintf("%s message: %s", identifier, err.message));
    end
  end

  rand("state", 7); randn("state", 7);
  structure = 10 + 4 * (mod(floor((0:6)' / 3) + floor((0:5) / 2), 2));
  noisy = repmat(structure, [1 1 5]) + randn(7, 6, 5);
  noisy(4, 4, 2) = NaN; noisy(:, 2, 4) = 0;

  % Bit-identical to a literal reading, for both estimators, several arguments.
  settings = {{2, 1, 1.2}, {1.9, 2.7, -0.8}, {1, 0, 0}};
  for i = 1:numel(settings)
    [s, r, h] = settings{i}{:};
    check(bitwiseEqual(kestal(noisy, s, r, h), literalReference(noisy, s, r, h, false)), sprintf("kestal literal %d", i));
    check(bitwiseEqual(brenvik(noisy, s, r, h), literalReference(noisy, s, r, h, true)), sprintf("brenvik literal %d", i));
  end

  % Truncated radii and every thread count give the same bits.
  base = brenvik(noisy, 2, 1, 1.2);
  check(bitwiseEqual(brenvik(noisy, 2.9, 1.9, 1.2), base), "radii truncate toward zero");
  for threads = [1 2 3 7 0]
    check(bitwiseEqual(brenvik(noisy, 2, 1, 1.2, threads), base), sprintf("threads %d", threads));
  end

  % Known values and shapes.
  check(all(brenvik(3 * ones(6, 5, 4), 2, 1, 2)(:) == 1), "brenvik constant 3 with h 2 gives 1");
  check(all(brenvik(2 * ones(6, 5, 4), 2, 1, 2)(:) == 0), "brenvik constant 2 with h 2 gives 0");
  check(isequal(kestal(5 * ones(6, 5, 4), 2, 1, 2), 5 * ones(6, 5, 4)), "kestal constant is unchanged");
  check(isequal(kestal(noisy, 2, -1, 1), noisy) || bitwiseEqual(kestal(noisy, 2, -1, 1), noisy), "negative patch radius copies");
  slice = noisy(:, :, 3);
  out = kestal(slice, 2, 1, 1.2);
  check(isequal(size(out), [7 6]), "a matrix keeps its shape");
  check(bitwiseEqual(out, literalReference(slice, 2, 1, 1.2, false)), "a matrix is one slice");
  series = cat(4, noisy, 2 * noisy, noisy + 3);
  out = brenvik(series, 2, 1, 1.2, 0);
  check(isequal(size(out), size(series)), "a series keeps its shape");
  for v = 1:3
    check(bitwiseEqual(out(:, :, :, v), brenvik(series(:, :, :, v), 2, 1, 1.2)), sprintf("series volume %d", v));
  end
  check(isempty(kestal(zeros(0, 3, 3), 2, 1, 1)), "an empty volume gives an empty output");

  % Extreme radii run and give the literal result; a negative patch radius of
  % any size gives the volume back.
  small = noisy(1:5, 1:4, 1:3);
  for threads = [1 2]
    check(bitwiseEqual(kestal(small, -2147483648, 1, 1.2, threads), literalReference(small, -2147483648, 1, 1.2, false)), ...
          sprintf("kestal searchRadius -2^31 on %d threads", threads));
    check(bitwiseEqual(brenvik(small, -2147483648.5, 1, 1.2, threads), literalReference(small, -2147483648, 1, 1.2, true)), ...
          sprintf("brenvik searchRadius -2^31-0.5 on %d threads", threads));
    check(bitwiseEqual(kestal(slice, -2147483648, 1, 1.2, threads), literalReference(slice, -2147483648, 1, 1.2, false)), ...
          sprintf("kestal matrix, searchRadius -2^31 on %d threads", threads));
    check(bitwiseEqual(brenvik(noisy, 2147483647, 1, 1.2, threads), brenvik(noisy, 7, 1, 1.2)), ...
          sprintf("searchRadius 2^31-1 is a window spanning the volume, %d threads", threads));
  end
  for r = [-645 -1e9 -2147483648 -2147483648.5]
    check(bitwiseEqual(kestal(noisy, 2, r, 1), noisy), sprintf("kestal patchRadius %.1f copies", r));
    check(bitwiseEqual(brenvik(noisy, 2, r, 1, 2), noisy), sprintf("brenvik patchRadius %.1f copies", r));
  end
  check(bitwiseEqual(brenvik(small, 2, 1, 1e200), literalReference(small, 2, 1, 1e200, true)), ...
        "a huge finite filterStrength is used as given");

  % Every refused call, with its identifier and what the message tells.
  v = noisy;
  expectRefusal(@() kestal(v, 2, 1), "kestal:inputCount", "3 were given");
  expectRefusal(@() kestal(v, 2, 1, 1, 1, 1), "kestal:inputCount", "6 were given");
  try
    [a, b] = kestal(v, 2, 1, 1);
    check(false, "two outputs accepted");
  catch err
    check(strcmp(err.identifier, "kestal:outputCount"), ["two outputs: " err.identifier]);
  end
  types = {single(v), "single"; int16(v), "int16"; uint8(v), "uint8"; v > 10, "logical"; ...
           char(65 * ones(3, 3, 3)), "char"; complex(v, v), "complex double"; sparse(v(:, :, 1)), "sparse"; ...
           {v}, "cell"; struct("a", 1), "struct"};
  for i = 1:rows(types)
    given = types{i, 1};
    expectRefusal(@() kestal(given, 2, 1, 1), "kestal:volumeType", types{i, 2});
    expectRefusal(@() brenvik(given, 2, 1, 1), "brenvik:volumeType", "double(");
  end
  expectRefusal(@() kestal(v, [], 1, 1), "kestal:searchRadius", "empty");
  expectRefusal(@() kestal(v, [1 2], 1, 1), "kestal:searchRadius", "1x2 double array");
  expectRefusal(@() kestal(v, 2, 1i, 1), "kestal:patchRadius", "complex");
  expectRefusal(@() kestal(v, 2, 1, "1"), "kestal:filterStrength", "char");
  expectRefusal(@() brenvik(v, NaN, 1, 1), "brenvik:searchRadius", "NaN");
  expectRefusal(@() brenvik(v, 2, Inf, 1), "brenvik:patchRadius", "Inf");
  expectRefusal(@() brenvik(v, 3e9, 1, 1), "brenvik:searchRadius", "between");
  expectRefusal(@() kestal(v, 2, 700, 1), "kestal:patchRadius", "at most 644");
  % A strength that is no finite number: NaN, Inf and -Inf.
  expectRefusal(@() brenvik(v, 2, 1, NaN), "brenvik:filterStrength", "must be a finite number");
  expectRefusal(@() kestal(v, 2, 1, Inf), "kestal:filterStrength", "but Inf was given");
  expectRefusal(@() brenvik(v, 2, 1, -Inf), "brenvik:filterStrength", "but -Inf was given");
  % Tens of TiB of patch buffers, refused before anything is made.
  expectRefusal(@() kestal(v, 2, 644, 1, 1024), "kestal:outOfMemory", "patchRadius 644 on 1024 threads");
  expectRefusal(@() brenvik(v, 2, 644, 1, 1024), "brenvik:outOfMemory", "use fewer threads, a smaller patchRadius");
  expectRefusal(@() kestal(v, 2, 1, 1, -1), "kestal:threads", "-1 was given");
  expectRefusal(@() kestal(v, 2, 1, 1, 1.5), "kestal:threads", "whole number");
  expectRefusal(@() kestal(v, 2, 1, 1, NaN), "kestal:threads", "NaN");
  expectRefusal(@() brenvik(v, 2, 1, 1, [1 2]), "brenvik:threads", "1x2 double array");

  % Octave keeps running, and the next valid call still works.
  check(bitwiseEqual(brenvik(noisy, 2, 1, 1.2), base), "a valid call after the refusals");

  if !isempty(failures)
    error("octavePluginTest: %d checks failed", numel(failures));
  end
  printf("octavePluginTest: all checks passed\n");
end
