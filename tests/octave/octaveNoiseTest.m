function octaveNoiseTest()
  % estimate_noise with real Octave arrays: the same bits for every class
  % that holds the same numbers, the noise model as the command line picks
  % it, and every refused call with its identifier and what its message
  % tells. The command line's own estimate is compared in octavePackageTest.
  failures = {};
  function check(condition, what)
    if !condition
      failures{end+1} = what;
      printf("FAILED: %s\n", what);
    end
  end
  function expectRefusal(call, identifier, messagePart)
    try
      call();
      check(false, [identifier " was not raised (" messagePart ")"]);
    catch err
      check(strcmp(err.identifier, identifier), sprintf("%s raised %s: %s", identifier, err.identifier, err.message));
      check(!isempty(strfind(err.message, messagePart)), sprintf("%s message: %s", identifier, err.message));
    end
  end
  function same = sameBits(a, b)
    same = isa(a, "double") && isa(b, "double") && isscalar(a) && isscalar(b) ...
           && typecast(a, "uint64") == typecast(b, "uint64");
  end

  % A blocky object on a dark background with Rician noise of sigma 2.
  randn("state", 11);
  [x, y, z] = ndgrid(1:24, 1:20, 1:16);
  clean = 40 * (abs(x - 12) < 8 & abs(y - 10) < 7 & abs(z - 8) < 6) + 20 * (x > 16 & y < 8);
  magnitude = abs(clean + 2 * randn(size(clean)) + 2i * randn(size(clean)));
  sigma = estimate_noise(magnitude);
  check(isa(sigma, "double") && isreal(sigma) && isscalar(sigma), "sigma is a real double scalar");
  % The object's edges add to the finest detail band of so small a volume.
  check(sigma > 1.6 && sigma < 2.8, sprintf("sigma %.4g near the 2 of the noise", sigma));
  check(sameBits(estimate_noise(magnitude, "auto"), sigma), "'auto' is the default");
  check(sameBits(estimate_noise(magnitude, 'rician'), sigma), "auto is rician without a negative sample");
  gaussian = estimate_noise(magnitude, "gaussian");
  check(gaussian != sigma && gaussian > 0, "'gaussian' leaves out the Rician correction");

  % Whole numbers give the same bits in every class that holds them, read
  % in place or converted a plane at a time.
  counts = round(10 * magnitude);
  expected = estimate_noise(counts);
  classes = {"single", "int16", "uint16", "int32", "uint32", "int64", "uint64"};
  for i = 1:numel(classes)
    check(sameBits(estimate_noise(cast(counts, classes{i})), expected), ["the same estimate from " classes{i}]);
  end
  small = round(magnitude);  % within int8 and uint8
  check(sameBits(estimate_noise(int8(small)), estimate_noise(small)), "the same estimate from int8");
  check(sameBits(estimate_noise(uint8(small)), estimate_noise(small)), "the same estimate from uint8");

  % Negative samples: auto takes the Gaussian model, rician is refused.
  shifted = magnitude - 5;
  check(sameBits(estimate_noise(shifted), estimate_noise(shifted, "gaussian")), "auto is gaussian on negative samples");
  try
    estimate_noise(shifted, "rician");
    check(false, "rician on negative samples accepted");
  catch err
    check(strcmp(err.identifier, "estimate_noise:notMagnitude"), ["rician on negative samples: " err.identifier]);
    lowest = regexp(err.message, 'negative samples \(down to ([^)]+)\)', "tokens", "once");
    check(!isempty(lowest) && str2double(lowest{1}) == min(shifted(:)), ["the lowest sample, exactly: " err.message]);
  end
  expectRefusal(@() estimate_noise(int16(shifted), "rician"), "estimate_noise:notMagnitude", "use estimate_noise(volume, 'gaussian')");

  % NaN and infinities: the blocks that hold one are left out, so a NaN in
  % the background changes nothing, and one in the object changes the
  % estimate by its blocks at most.
  spoiled = magnitude;
  spoiled(1:2, 1:2, 1:2) = NaN;  % one whole 2x2x2 block of background
  spoiled(23:24, 19:20, 15:16) = Inf;
  check(sameBits(estimate_noise(spoiled), estimate_noise(magnitude)), "NaN and Inf background blocks change nothing");
  spoiled(12, 10, 8) = -Inf;
  withHole = estimate_noise(spoiled);
  check(isfinite(withHole) && abs(withHole - sigma) < 0.05 * sigma, "a non-finite object voxel leaves a finite estimate");
  check(sameBits(estimate_noise(single(spoiled)), estimate_noise(double(single(spoiled)))), "single NaN and Inf as double");

  % A matrix is one slice; a 4-D array whose fourth extent is 1 is 3-D.
  slice = magnitude(:, :, 8);
  check(estimate_noise(slice) > 0, "a matrix is estimated as one slice");
  check(sameBits(estimate_noise(reshape(magnitude, [24 20 16 1])), sigma), "a trailing extent of 1 is 3-D");

  % Every refused call.
  v = magnitude;
  expectRefusal(@() estimate_noise(), "estimate_noise:inputCount", "but 0 were given");
  expectRefusal(@() estimate_noise(v, "auto", 1), "estimate_noise:inputCount", "estimate_noise(volume[, noise]), but 3 were given");
  try
    [a, b] = estimate_noise(v);
    check(false, "two outputs accepted");
  catch err
    check(strcmp(err.identifier, "estimate_noise:outputCount"), ["two outputs: " err.identifier]);
    check(!isempty(strfind(err.message, "but 2 were requested")), ["two outputs: " err.message]);
  end
  types = {v > 10, "24x20x16 logical array", "double(volume)"; char(65 * ones(3, 3, 3)), "3x3x3 char", "double(volume)"; ...
           complex(v, v), "complex double", "abs(volume)"; sparse(v(:, :, 1)), "sparse double", "full(volume)"; ...
           sparse(complex(slice, 1)), "sparse complex double", "abs(full(volume))"; ...
           {v}, "a cell array", "double(volume)"; struct("a", 1), "a struct array", "double(volume)"; ...
           @sin, "function handle", "double(volume)"; single(complex(v, 1)), "complex single", "abs(volume)"};
  for i = 1:rows(types)
    given = types{i, 1};
    expectRefusal(@() estimate_noise(given), "estimate_noise:volumeType", types{i, 2});
    expectRefusal(@() estimate_noise(given), "estimate_noise:volumeType", types{i, 3});
  end
  expectRefusal(@() estimate_noise([]), "estimate_noise:volumeEmpty", "empty (0x0)");
  expectRefusal(@() estimate_noise(zeros(4, 0, 3)), "estimate_noise:volumeEmpty", "empty (4x0x3)");
  expectRefusal(@() estimate_noise(int16(zeros(2, 2, 2, 0))), "estimate_noise:volumeEmpty", "empty (2x2x2x0)");
  expectRefusal(@() estimate_noise(cat(4, v, v)), "estimate_noise:volumeShape", "24x20x16x2 double array");
  expectRefusal(@() estimate_noise(ones(2, 2, 2, 1, 2)), "estimate_noise:volumeShape", "estimate_noise(volume(:, :, :, 1))");
  noises = {"Rician", "but 'Rician' was given"; "", "an empty char array"; 5, "a double scalar"; ...
            {"auto"}, "a cell array"; repmat("a", 1, 40), "a 1x40 char array"; ["auto"; "auto"], "a 2x4 char array"; ...
            "auto ", "but 'auto ' was given"; ["au" char(0) "to"], "NUL character"; "x", "'auto', 'rician' or 'gaussian'"};
  for i = 1:rows(noises)
    given = noises{i, 1};
    expectRefusal(@() estimate_noise(v, given), "estimate_noise:noise", noises{i, 2});
  end
  expectRefusal(@() estimate_noise(NaN(3, 3, 3)), "estimate_noise:noFiniteSample", "no finite sample (all 27 are NaN or infinite)");
  expectRefusal(@() estimate_noise([Inf -Inf; NaN Inf]), "estimate_noise:noFiniteSample", "all 4 are NaN");
  unusable = {7 * ones(6, 5, 4), "it is constant"; 3, "only one voxel"; ...
              zeros(8, 8, 8), "choose the plug-ins' filterStrength yourself"};
  for i = 1:rows(unusable)
    given = unusable{i, 1};
    expectRefusal(@() estimate_noise(given), "estimate_noise:noEstimate", unusable{i, 2});
  end

  % Octave keeps running, and the next valid call gives the same bits.
  check(sameBits(estimate_noise(magnitude), sigma), "a valid call after the refusals");

  if !isempty(failures)
    error("octaveNoiseTest: %d checks failed", numel(failures));
  end
  printf("octaveNoiseTest: all checks passed\n");
end
